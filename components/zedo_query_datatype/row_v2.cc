/*
 * Splits a version 2 row into views of its ids, offsets and values, finds one column's byte range,
 * and rewrites that column's value as a flagged datum. Control runs in that order: `from_bytes`
 * first, then `search_in_non_null_ids`, then the caller checks the range, cuts the value out and
 * passes it to `write_v2_value_as_datum`. Parsing copies no column data, so the row bytes must
 * outlive the slice. The value bytes carry no type of their own; the column's type code and
 * unsigned flag decide how they are read.
 */
#include "zedo_query_datatype/row_v2.h"

#include <fmt/format.h>

#include "zedo_query_datatype/datum.h"

namespace zedo_query_datatype {

namespace {

// Version byte, flags byte, then two 16-bit counts: non-null and null columns.
constexpr size_t kHeaderLen = 6;
constexpr int kMaxHalvings = 20;

// Cuts `n` bytes off the front of `rest`; the readers' truncation error when short.
Result<Bytes> cut(Bytes& rest, uint64_t n) {
  // Checked before the view moves, so a failed cut leaves `rest` unchanged.
  if (n > rest.size()) return Error::truncated();
  Bytes out = rest.first(n);
  rest = rest.subspan(n);
  return out;
}

// The width comes from the value's length, and the narrowing casts sign-extend: {0xFF} is -1 and
// {0xE8, 0x03} is 1000.
Result<int64_t> read_signed(Bytes v) {
  switch (v.size()) {
    case 1: return static_cast<int8_t>(v[0]);
    case 2: return static_cast<int16_t>(v[0] | v[1] << 8);
    // The top byte is widened to unsigned first, since shifting a byte of 0x80 or more by 24 as an
    // int would reach the sign bit.
    case 4: return static_cast<int32_t>(v[0] | v[1] << 8 | v[2] << 16 | static_cast<uint32_t>(v[3]) << 24);
    case 8: {
      uint64_t u = 0;
      for (size_t i = 0; i < 8; ++i) u |= static_cast<uint64_t>(v[i]) << (8 * i);
      return static_cast<int64_t>(u);
    }
    default: return Error::data_type("Failed to decode row v2 data as i64");
  }
}

// Zero-extends instead, so {0xFF} is 255.
Result<uint64_t> read_unsigned(Bytes v) {
  if (v.size() != 1 && v.size() != 2 && v.size() != 4 && v.size() != 8) {
    return Error::data_type("Failed to decode row v2 data as u64");
  }
  uint64_t u = 0;
  for (size_t i = 0; i < v.size(); ++i) u |= static_cast<uint64_t>(v[i]) << (8 * i);
  return u;
}

void append_flag_and_copy(std::vector<uint8_t>& out, uint8_t flag, Bytes value) {
  out.push_back(flag);
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

Result<RowSlice> RowSlice::from_bytes(Bytes row) {
  if (row.empty()) return Error::eof();
  // Tested before the header length, so a short row with another version is reported as corrupt,
  // not as cut off.
  if (row[0] != kRowCodecVersion) {
    return Error::corruption(fmt::format("row format version {} is not 128", row[0]));
  }
  if (row.size() < kHeaderLen) return Error::eof();
  RowSlice s;
  s.row_ = row;
  uint8_t flags = row[1];
  s.big_ = (flags & kRowFlagBig) != 0;
  uint64_t n = row[2] | row[3] << 8;
  uint64_t m = row[4] | row[5] << 8;
  Bytes rest = row.subspan(kHeaderLen);
  // The three cuts must follow the stored order, as each starts where the last ended. The big flag
  // must already be set, because it selects the widths: ids take 1 or 4 bytes, offsets 2 or 4.
  VORN_ASSIGN_OR_RETURN(s.non_null_ids_, cut(rest, n * s.id_width()));
  VORN_ASSIGN_OR_RETURN(s.null_ids_, cut(rest, m * s.id_width()));
  VORN_ASSIGN_OR_RETURN(s.offsets_, cut(rest, n * s.offset_width()));
  // Without a checksum nothing marks the end of the values, so they take all that remains and the
  // offsets go unchecked here.
  if ((flags & kRowFlagChecksum) == 0) {
    s.values_ = rest;
    return s;
  }
  // Offsets are end positions, so the last one is the length of the values area. With no columns
  // there is no last entry to read and the area is empty.
  uint64_t last = n == 0 ? 0 : read_le(s.offsets_, n - 1, s.offset_width());
  if (last > rest.size()) return Error::truncated();
  s.values_ = rest.first(last);
  Bytes tail = rest.subspan(last);
  if (tail.size() != 5 && tail.size() != 9) {
    return Error::corruption(fmt::format("row checksum part is {} bytes, not 5 or 9", tail.size()));
  }
  RowChecksum c;
  c.header = tail[0];
  c.checksum = static_cast<uint32_t>(read_le(tail.subspan(1, 4), 0, 4));
  // The extra checksum needs the 9-byte form; a 5-byte tail with this bit set is short input.
  if (c.header & kChecksumExtraBit) {
    if (tail.size() < 9) return Error::eof();
    c.extra = static_cast<uint32_t>(read_le(tail.subspan(5, 4), 0, 4));
  }
  s.checksum_ = c;
  return s;
}

Result<std::optional<std::pair<size_t, size_t>>> RowSlice::search_in_non_null_ids(int64_t id) const {
  using Found = std::optional<std::pair<size_t, size_t>>;
  int64_t max_id = big_ ? 4'294'967'295 : 255;
  size_t count = non_null_count();
  if (id <= 0 || id > max_id || count == 0) return Found();
  // The database's halving search, capped like its own: 65,535 ids never
  // need more than 16 halvings.
  size_t size = count, base = 0;
  // Relies on ascending ids. `base + half` stays below `count`, and `base` moves only to ids not
  // above the target. For ids {1, 3}, looking up 3 moves to index 1; looking up 2 stays at 0,
  // where the equality test below rejects it.
  for (int halvings = 0; size > 1 && halvings < kMaxHalvings; ++halvings) {
    size_t half = size / 2;
    if (non_null_id(base + half) <= static_cast<uint64_t>(id)) base += half;
    size -= half;
  }
  if (non_null_id(base) != static_cast<uint64_t>(id)) return Found();
  size_t entries = offsets_.size() / offset_width();
  if (base >= entries) return Error::offset(base);
  size_t end = read_le(offsets_, base, offset_width());
  // A value starts where the previous one ends. Ends {1, 2} give (0, 1) and (1, 2).
  size_t start = base == 0 ? 0 : read_le(offsets_, base - 1, offset_width());
  return Found(std::pair<size_t, size_t>(start, end));
}

Status V1CompatibleEncoder::write_v2_as_datum_i64(std::vector<uint8_t>& out, Bytes value) {
  // Reading comes before the flag is pushed, so a bad width leaves `out` untouched.
  VORN_ASSIGN_OR_RETURN(int64_t v, read_signed(value));
  out.push_back(kIntFlag);
  DatumPayloadEncoder::write_datum_payload_i64(out, v);
  return {};
}

Status V1CompatibleEncoder::write_v2_as_datum_u64(std::vector<uint8_t>& out, Bytes value) {
  VORN_ASSIGN_OR_RETURN(uint64_t v, read_unsigned(value));
  out.push_back(kUintFlag);
  DatumPayloadEncoder::write_datum_payload_u64(out, v);
  return {};
}

Status write_v2_value_as_datum(std::vector<uint8_t>& out, Bytes value,
                               const zedopb::protos::schema::ColumnInfo& col) {
  // A missing or unknown type code becomes Unspecified, which ends in the error below.
  std::optional<FieldTypeTp> tp = col.tp ? field_type_from_code(*col.tp) : std::nullopt;
  FieldTypeTp t = tp.value_or(FieldTypeTp::Unspecified);
  bool is_unsigned = (col.flag.value_or(0) & kUnsignedFlag) != 0;
  switch (t) {
    case FieldTypeTp::Tiny:
    case FieldTypeTp::Short:
    case FieldTypeTp::Long:
    case FieldTypeTp::LongLong:
    case FieldTypeTp::Int24:
      return is_unsigned ? V1CompatibleEncoder::write_v2_as_datum_u64(out, value)
                         : V1CompatibleEncoder::write_v2_as_datum_i64(out, value);
    // The unsigned flag is ignored here, unlike for the integer types above.
    case FieldTypeTp::Year: return V1CompatibleEncoder::write_v2_as_datum_i64(out, value);
    case FieldTypeTp::Timestamp:
    case FieldTypeTp::Date:
    case FieldTypeTp::DateTime:
    case FieldTypeTp::Bit:
    case FieldTypeTp::Enum:
    case FieldTypeTp::Set: return V1CompatibleEncoder::write_v2_as_datum_u64(out, value);
    case FieldTypeTp::Duration: {
      VORN_ASSIGN_OR_RETURN(int64_t nanos, read_signed(value));
      out.push_back(kDurationFlag);
      DatumPayloadEncoder::write_datum_payload_i64(out, nanos);
      return {};
    }
    // The stored bytes already have the datum's payload form, so they are copied without a length
    // check.
    case FieldTypeTp::Float:
    case FieldTypeTp::Double: append_flag_and_copy(out, kFloatFlag, value); return {};
    case FieldTypeTp::NewDecimal: append_flag_and_copy(out, kDecimalFlag, value); return {};
    case FieldTypeTp::Json: append_flag_and_copy(out, kJsonFlag, value); return {};
    case FieldTypeTp::ZeDoVectorFloat32: append_flag_and_copy(out, kVectorFloat32Flag, value); return {};
    case FieldTypeTp::VarChar:
    case FieldTypeTp::TinyBlob:
    case FieldTypeTp::MediumBlob:
    case FieldTypeTp::LongBlob:
    case FieldTypeTp::Blob:
    case FieldTypeTp::VarString:
    case FieldTypeTp::String:
    case FieldTypeTp::Geometry: {
      out.push_back(kCompactBytesFlag);
      auto n = static_cast<int64_t>(value.size());
      // Zigzag, then seven bits per byte with the low group first: length 3 becomes 6, and length
      // 200 becomes 400, written as 0x90 0x03.
      uint64_t z = static_cast<uint64_t>(n) << 1 ^ static_cast<uint64_t>(n >> 63);
      while (z >= 0x80) {
        out.push_back(static_cast<uint8_t>(z | 0x80));
        z >>= 7;
      }
      out.push_back(static_cast<uint8_t>(z));
      out.insert(out.end(), value.begin(), value.end());
      return {};
    }
    case FieldTypeTp::Null: out.push_back(kNilFlag); return {};
    case FieldTypeTp::Unspecified:
    case FieldTypeTp::NewDate: break;
  }
  return Error::data_type(fmt::format("Unsupported FieldType {}", field_type_name(t)));
}

}  // namespace zedo_query_datatype
