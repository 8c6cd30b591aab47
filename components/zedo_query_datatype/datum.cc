/*
 * Turns flag-prefixed bytes into typed values, and typed values into text.
 * DatumDecoder::read_datum takes one flag byte off a shared cursor and picks a payload reader,
 * which moves the cursor past what it used, so datums can be read one after another. unflatten is
 * a later step: it reinterprets a decoded datum by its column's type, working from the bits
 * raw_u64 returns. to_string gives a plain value text and can fail; display names the kind as
 * well, does not fail, and supplies the text for to_string's own error.
 */
#include "zedo_query_datatype/datum.h"

#include <cstring>

#include <fmt/format.h>

#include "codec/byte_readers.h"
#include "codec/memcomparable.h"
#include "quaro_util/escape.h"
#include "text/utf8.h"

namespace zedo_query_datatype {

namespace {

using vorn::codec::MemComparableByteCodec;
using vorn::codec::NumberCodec;

// XOR with this bit maps signed order onto unsigned order: the lowest int64 becomes 0, -1 becomes
// 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000. Big-endian bytes of the result then compare
// like the numbers, and the same XOR undoes it.
constexpr uint64_t kSignBit = 0x8000000000000000ull;

// The size is checked before anything moves, so a short input leaves the cursor where it was.
Result<uint64_t> read_u64_be(Bytes& cursor) {
  if (cursor.size() < 8) return Error::eof();
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | cursor[i];
  cursor = cursor.subspan(8);
  return v;
}

Result<uint64_t> read_var_u64(Bytes& cursor) {
  ZEDO_TRY_CODEC(auto vl, NumberCodec::try_decode_var_u64(cursor));
  // The pair holds the value first and the number of bytes it took second; the cursor moves by the
  // latter.
  cursor = cursor.subspan(vl.second);
  return vl.first;
}

// Even codes are the non-negative numbers, odd ones the negative: 0, 1, 2, 3 give 0, -1, 1, -2.
// For u = 3 the shift leaves 1 and 0 - 1 is all ones, so the XOR flips 1 into -2.
int64_t zigzag_decode(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1))); }

double bits_to_double(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}
uint64_t double_to_bits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return bits;
}

// Reads a little-endian count, unlike the big-endian integer payloads, then count × 4 bytes of
// elements. The cursor moves only once the size and VectorFloat32Ref::make have both accepted the
// body.
Result<Datum> read_vector(Bytes& cursor) {
  // A flag with nothing after it is the empty vector, without a count. This form works only at the
  // end of the input, since following bytes would be read as the count.
  if (cursor.empty()) return Datum::vector({});
  if (cursor.size() < 4) return Error::eof();
  uint64_t count = static_cast<uint64_t>(cursor[0]) | static_cast<uint64_t>(cursor[1]) << 8 |
                   static_cast<uint64_t>(cursor[2]) << 16 | static_cast<uint64_t>(cursor[3]) << 24;
  Bytes body = cursor.subspan(4);
  // count ≤ 2^32 - 1, so count × 4 fits in 64 bits.
  if (count * 4 > body.size()) return Error::eof();
  VORN_ASSIGN_OR_RETURN(VectorFloat32Ref ref, VectorFloat32Ref::make(body.first(count * 4)));
  cursor = body.subspan(count * 4);
  // The bytes are copied, so the datum does not depend on the input buffer staying alive.
  return Datum::vector(VectorFloat32{{ref.bytes().begin(), ref.bytes().end()}});
}

}  // namespace

Result<Datum> DatumDecoder::read_datum(Bytes& cursor) {
  if (cursor.empty()) return Error::eof();
  uint8_t flag = cursor[0];
  // The flag is consumed before the dispatch, so after a failed payload or an unknown flag the
  // cursor already stands past it.
  cursor = cursor.subspan(1);
  switch (flag) {
    case kNilFlag: return Datum::null();
    case kIntFlag: {
      VORN_ASSIGN_OR_RETURN(uint64_t u, read_u64_be(cursor));
      return Datum::i64(static_cast<int64_t>(u ^ kSignBit));
    }
    case kUintFlag: {
      VORN_ASSIGN_OR_RETURN(uint64_t u, read_u64_be(cursor));
      return Datum::u64(u);
    }
    case kFloatFlag: {
      VORN_ASSIGN_OR_RETURN(uint64_t u, read_u64_be(cursor));
      // Stored so that bytes compare like numbers: positives with the sign
      // bit set, negatives with every bit inverted.
      u = (u & kSignBit) ? u ^ kSignBit : ~u;
      // Worked example: 0x400FFFFFFFFFFFFF has its top bit clear, so inversion gives
      // 0xBFF0000000000000, which is -1.0. 0xBFF0000000000000 has it set, so clearing it gives
      // 0x3FF0000000000000, which is 1.0.
      return Datum::f64(bits_to_double(u));
    }
    case kDurationFlag: {
      VORN_ASSIGN_OR_RETURN(uint64_t u, read_u64_be(cursor));
      // The payload holds nanoseconds but no fsp, so the value is rounded to 6 digits:
      // 1,000,000,001 ns reads as 00:00:01.000000. A count outside the duration range fails here.
      VORN_ASSIGN_OR_RETURN(int64_t nanos, checked_round(static_cast<int64_t>(u ^ kSignBit), 6));
      return Datum::dur(Duration{nanos, 6});
    }
    case kBytesFlag: {
      // Decoded text is never longer than its encoding, so a buffer as large as the remaining
      // input is enough. The string is then cut to the decoded length, while the cursor moves by
      // the encoded length: "abc" takes 9 bytes in and gives 3 out.
      std::string out(cursor.size(), '\0');
      ZEDO_TRY_CODEC(auto taken, MemComparableByteCodec::try_decode_first_internal(
                                     cursor, {reinterpret_cast<uint8_t*>(out.data()), out.size()}));
      out.resize(taken.second);
      cursor = cursor.subspan(taken.first);
      return Datum::bytes(std::move(out));
    }
    case kCompactBytesFlag: {
      VORN_ASSIGN_OR_RETURN(uint64_t u, read_var_u64(cursor));
      int64_t n = zigzag_decode(u);
      // The length is signed, so 0x05 decodes to -3. Negative lengths and lengths beyond the
      // remaining input both report end of input, which keeps the copy below in bounds.
      if (n < 0 || static_cast<uint64_t>(n) > cursor.size()) return Error::eof();
      std::string out(reinterpret_cast<const char*>(cursor.data()), static_cast<size_t>(n));
      cursor = cursor.subspan(static_cast<size_t>(n));
      return Datum::bytes(std::move(out));
    }
    case kVarIntFlag: {
      VORN_ASSIGN_OR_RETURN(uint64_t u, read_var_u64(cursor));
      return Datum::i64(zigzag_decode(u));
    }
    case kVarUintFlag: {
      VORN_ASSIGN_OR_RETURN(uint64_t u, read_var_u64(cursor));
      return Datum::u64(u);
    }
    case kDecimalFlag: {
      VORN_ASSIGN_OR_RETURN(Decimal d, decode_decimal(cursor));
      return Datum::dec(d);
    }
    case kJsonFlag: {
      VORN_ASSIGN_OR_RETURN(Json j, decode_json_value(cursor));
      return Datum::json(std::move(j));
    }
    case kVectorFloat32Flag: return read_vector(cursor);
    default: return Error::data_type(fmt::format("unsupported data type `{}`", flag));
  }
}

void DatumPayloadEncoder::write_datum_payload_i64(std::vector<uint8_t>& out, int64_t v) {
  write_datum_payload_u64(out, static_cast<uint64_t>(v) ^ kSignBit);
}

void DatumPayloadEncoder::write_datum_payload_u64(std::vector<uint8_t>& out, uint64_t v) {
  size_t at = out.size();
  out.resize(at + 8);
  // The highest byte goes first: i = 0 shifts by 56, i = 7 by 0. Bytes already in `out` stay, so a
  // caller may put a flag there beforehand.
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// F64 gives its bit pattern, not a converted number, and a negative Dur its two's complement;
// unflatten reverses both. A kind without a raw form gives 0, which looks the same as a real zero,
// so check the kind first where that matters.
uint64_t Datum::raw_u64() const {
  switch (kind()) {
    case Kind::I64: return static_cast<uint64_t>(as<int64_t>());
    case Kind::U64: return as<uint64_t>();
    case Kind::F64: return double_to_bits(as<double>());
    case Kind::Dur: return static_cast<uint64_t>(as<Duration>().nanos);
    default: return 0;
  }
}

Result<std::string> Datum::to_string() const {
  switch (kind()) {
    case Kind::I64: {
      std::string s;
      append_int(s, as<int64_t>());
      return s;
    }
    case Kind::U64: {
      std::string s;
      append_uint(s, as<uint64_t>());
      return s;
    }
    case Kind::F64: return plain_double_text(as<double>());
    case Kind::Dur: return as<Duration>().to_string();
    case Kind::Bytes: {
      const std::string& b = as<std::string>();
      if (!is_utf8(b)) {
        size_t at = 0;
        // Steps over whole characters to find the offset of the first bad one: for an "a" followed
        // by 0xFF it stops at 1.
        while (at < b.size() && vorn::system::text::decode_utf8(b, at).valid) {
          at += vorn::system::text::decode_utf8(b, at).length;
        }
        return Error::encoding(fmt::format("invalid utf-8 sequence at byte {}", at));
      }
      return b;
    }
    case Kind::Dec: return decimal_display(as<Decimal>());
    case Kind::Time: return as<Time>().to_string();
    case Kind::Json: {
      // This text has a space after the colon, {"a": true}, while display uses the compact
      // {"a":true}.
      auto text = as<Json>().as_ref().to_string_value();
      if (!text.ok()) return std::move(text).error();
      return std::move(text).value();
    }
    case Kind::Enum: {
      const EnumValue& e = as<EnumValue>();
      return EnumRef{e.name, e.value}.to_string();
    }
    case Kind::Set: {
      const SetValue& s = as<SetValue>();
      // Bit i of the value selects name i: with names "ab" and offsets {0, 1}, value 3 gives "a,b"
      // and value 2 gives "b".
      return SetRef{s.names, s.offsets, s.value}.to_string();
    }
    case Kind::Null:
    case Kind::VectorFloat32:
    case Kind::Min:
    case Kind::Max: break;
  }
  // display must therefore not go through to_string for these kinds, or the two would call each
  // other without end.
  return Error::data_type(fmt::format("can't convert {} to string", display()));
}

std::string Datum::display() const {
  switch (kind()) {
    case Kind::Null: return "NULL";
    case Kind::I64: return fmt::format("I64({})", as<int64_t>());
    case Kind::U64: return fmt::format("U64({})", as<uint64_t>());
    case Kind::F64: return "F64(" + plain_double_text(as<double>()) + ")";
    case Kind::Dur: return "Dur(" + as<Duration>().to_string() + ")";
    case Kind::Bytes: return "Bytes(\"" + quaro_util::escape(as<std::string>()) + "\")";
    case Kind::Dec: return "Dec(" + decimal_display(as<Decimal>()) + ")";
    case Kind::Time: return "Time(" + as<Time>().to_string() + ")";
    case Kind::Json: {
      // A display never fails: a value without JSON text shows the reason.
      auto text = as<Json>().to_compact_string();
      return "Json(" + (text.ok() ? *text : "<" + text.error().message() + ">") + ")";
    }
    case Kind::VectorFloat32: {
      const auto& b = as<VectorFloat32>().bytes;
      // Datum::vector does not check its bytes, so they are checked again here, and a refusal
      // shows its message in angle brackets.
      auto ref = VectorFloat32Ref::make(Bytes(b));
      return "VectorFloat32(" + (ref.ok() ? ref->to_string() : "<" + ref.error().message() + ">") + ")";
    }
    case Kind::Enum: {
      const EnumValue& e = as<EnumValue>();
      return "Enum(" + EnumRef{e.name, e.value}.to_string() + ")";
    }
    case Kind::Set: {
      const SetValue& s = as<SetValue>();
      return "Set(" + SetRef{s.names, s.offsets, s.value}.to_string() + ")";
    }
    case Kind::Min: return "MIN";
    case Kind::Max: return "MAX";
  }
  return "NULL";
}

Result<Datum> unflatten(EvalContext& ctx, Datum datum, const zedopb::protos::schema::ColumnInfo& col) {
  // This comes before the switch so that a Null in an Enum, Set or Bit column passes instead of
  // being refused.
  if (datum.kind() == Datum::Kind::Null || !col.tp) return datum;
  int32_t code = *col.tp;
  switch (code) {
    case static_cast<int32_t>(FieldTypeTp::Float): {
      // The datum must be F64, since its raw bits are read back as a double. Passing through float
      // drops the extra precision: 0.1 becomes 0.10000000149011612.
      float narrowed = static_cast<float>(bits_to_double(datum.raw_u64()));
      return Datum::f64(static_cast<double>(narrowed));
    }
    case static_cast<int32_t>(FieldTypeTp::Date):
    case static_cast<int32_t>(FieldTypeTp::DateTime):
    case static_cast<int32_t>(FieldTypeTp::Timestamp): {
      VORN_ASSIGN_OR_RETURN(TimeType type, time_type_from(static_cast<FieldTypeTp>(code)));
      // The raw value is taken as a packed time, and the column type decides what is kept: a Date
      // column drops the time of day.
      VORN_ASSIGN_OR_RETURN(Time t, Time::from_packed_u64(ctx, datum.raw_u64(), type, column_fsp(col)));
      return Datum::time(t);
    }
    case static_cast<int32_t>(FieldTypeTp::Duration): {
      auto byte = static_cast<uint8_t>(column_fsp(col));
      // Narrowed to one byte, -1 and 255 both read as 0xFF, which counts as fsp 0.
      if (byte == 0xFF) byte = 0;
      // The message shows the byte as signed, so 200 would read as -56.
      if (byte > 6) return Error::data_type(fmt::format("Invalid fsp {}", static_cast<int8_t>(byte)));
      // Rounds again, now to the column's own fsp: 1.5 s at fsp 0 becomes 2 s.
      VORN_ASSIGN_OR_RETURN(int64_t nanos, checked_round(static_cast<int64_t>(datum.raw_u64()), byte));
      return Datum::dur(Duration{nanos, byte});
    }
    case static_cast<int32_t>(FieldTypeTp::Bit):
    case static_cast<int32_t>(FieldTypeTp::Enum):
    case static_cast<int32_t>(FieldTypeTp::Set):
      return Error::located(fmt::format("unflatten field type {} is not supported yet.",
                                        field_type_name(static_cast<FieldTypeTp>(code))));
    default: return datum;
  }
}

}  // namespace zedo_query_datatype
