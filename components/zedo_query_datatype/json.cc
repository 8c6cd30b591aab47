/*
 * Reads binary JSON values and writes them as JSON text. decode_json_value copies one value out of
 * the input and checks only its outer length; what is nested inside is checked when a JsonRef
 * accessor reaches it. A container is a 4-byte count, a 4-byte size, 6-byte key entries (objects
 * only), 5-byte value entries and then the data, with offsets counted from the container's first
 * byte. serialize starts write_value, which alternates with write_container down the tree while
 * both share one Walk.
 */
#include "zedo_query_datatype/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "codec/base64.h"
#include "codec/byte_readers.h"
#include "zedo_query_datatype/values.h"

namespace zedo_query_datatype {

namespace {

using vorn::codec::NumberCodec;

// Assembles the number low byte first, whatever the host's byte order: 01 02 00 00 gives 513. The
// caller must already know that four bytes are there.
uint32_t u32_at(Bytes b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint64_t u64_at(Bytes b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}

std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The byte length of a value of `type` whose bytes start `b` (which may run
// on past it); Unexpected EOF when a length prefix reaches past `b`.
Result<uint64_t> value_len(JsonType type, Bytes b) {
  switch (type) {
    case JsonType::Object:
    case JsonType::Array:
      if (b.size() < 8) return Error::eof();
      // The size counts from the container's first byte, so it includes these 8 header bytes. It
      // is not compared with `b` here; both callers do that.
      return u32_at(b, 4);
    case JsonType::Literal: return 1;
    case JsonType::I64:
    case JsonType::U64:
    case JsonType::Double:
    case JsonType::Date:
    case JsonType::Datetime:
    case JsonType::Timestamp: return 8;
    // 8 bytes of nanoseconds and 4 of fsp, as get_duration reads them.
    case JsonType::Time: return 12;
    case JsonType::String: {
      ZEDO_TRY_CODEC(auto vl, NumberCodec::try_decode_var_u64(b));
      // `first` is the payload length and `second` the bytes the prefix took, so 3 and 1 make a
      // value of 4 bytes. Subtracting on the right side keeps a huge length from overflowing a
      // sum.
      if (vl.first > b.size() - vl.second) return Error::eof();
      return vl.first + vl.second;
    }
    case JsonType::Opaque: {
      if (b.empty()) return Error::eof();
      // The prefix follows a one-byte type code, which the 1 in the sums below accounts for.
      ZEDO_TRY_CODEC(auto vl, NumberCodec::try_decode_var_u64(b.subspan(1)));
      if (vl.first > b.size() - 1 - vl.second) return Error::eof();
      return vl.first + vl.second + 1;
    }
  }
  return Error::data_type("unexpected JSON type");
}

// A length-prefixed byte string that fills no more than `b`.
Result<Bytes> prefixed_bytes(Bytes b) {
  ZEDO_TRY_CODEC(auto vl, NumberCodec::try_decode_var_u64(b));
  if (vl.first > b.size() - vl.second) return Error::eof();
  return b.subspan(vl.second, vl.first);
}

// The state of one serialization, passed by reference so that the budget is shared by the whole
// tree and not renewed for each branch.
struct Walk {
  std::string& out;
  JsonStyle style;
  // Each visit costs one, plus its payload for strings and opaques; a value
  // laid out without sharing never spends more than its byte length.
  uint64_t budget;
};

// The serializer reports only its own texts; the cause is dropped.
Error text_error(std::string_view text) { return Error::other(std::string(text)); }

Status write_value(Walk& w, const JsonRef& v, size_t depth);

// `depth` is the number of containers around this one, 0 for the outermost, and its limit bounds
// the recursion. On an error the text written so far stays in `out`.
Status write_container(Walk& w, const JsonRef& v, size_t depth) {
  if (depth >= kMaxJsonDepth) return text_error("json nesting too deep");
  auto count = v.element_count();
  if (!count.ok()) return text_error("invalid json container");
  bool object = v.type == JsonType::Object;
  w.out += object ? '{' : '[';
  for (uint32_t i = 0; i < *count; ++i) {
    if (i > 0) w.out += w.style == JsonStyle::kSpaced ? ", " : ",";
    if (object) {
      auto key = v.object_get_key(i);
      if (!key.ok()) return text_error("invalid json object key");
      // Raw input bytes are checked before they are written, because append_json_string copies
      // bytes from 0x80 up unchanged.
      if (!is_utf8(as_text(*key))) {
        return text_error("json contains invalid UTF-8 characters");
      }
      append_json_string(w.out, as_text(*key));
      w.out += w.style == JsonStyle::kSpaced ? ": " : ":";
    }
    auto elem = object ? v.object_get_val(i) : v.array_get_elem(i);
    if (!elem.ok()) return text_error("invalid json element");
    VORN_RETURN_IF_ERROR(write_value(w, *elem, depth + 1));
  }
  w.out += object ? '}' : ']';
  return {};
}

Status write_value(Walk& w, const JsonRef& v, size_t depth) {
  // Entries hold offsets, so several can point at the same bytes, or one back at its own
  // container. Charging each visit before writing it keeps the work in proportion to the input
  // even when the depth limit alone would allow a huge fan-out.
  uint64_t cost = 1;
  if (v.type == JsonType::String || v.type == JsonType::Opaque) cost += v.value.size();
  if (cost > w.budget) return text_error("json nesting revisits its values");
  w.budget -= cost;
  switch (v.type) {
    case JsonType::Object:
    case JsonType::Array: return write_container(w, v, depth);
    case JsonType::Literal: {
      // An empty literal, or a byte that is neither true nor false, is written as null.
      uint8_t lit = v.value.empty() ? kJsonLiteralNull : v.value[0];
      w.out += lit == kJsonLiteralTrue ? "true" : lit == kJsonLiteralFalse ? "false" : "null";
      return {};
    }
    case JsonType::I64:
    case JsonType::U64: {
      if (v.value.size() < 8) return text_error("invalid json number");
      uint64_t bits = u64_at(v.value, 0);
      if (v.type == JsonType::I64) {
        append_int(w.out, static_cast<int64_t>(bits));
      } else {
        append_uint(w.out, bits);
      }
      return {};
    }
    case JsonType::Double: {
      if (v.value.size() < 8) return text_error("invalid json number");
      double d;
      uint64_t bits = u64_at(v.value, 0);
      std::memcpy(&d, &bits, 8);
      // JSON has no form for infinity or NaN, and append_json_double needs a finite number.
      if (!std::isfinite(d)) {
        w.out += "null";
      } else {
        append_json_double(w.out, d);
      }
      return {};
    }
    case JsonType::String: {
      auto s = v.get_str_bytes();
      if (!s.ok()) return text_error("invalid json string");
      if (!is_utf8(as_text(*s))) {
        return text_error("json contains invalid UTF-8 characters");
      }
      append_json_string(w.out, as_text(*s));
      return {};
    }
    case JsonType::Opaque: {
      auto bytes = v.get_opaque_bytes();
      if (!bytes.ok()) return text_error("invalid opaque value");
      auto code = v.get_opaque_type();
      if (!code.ok()) return text_error("invalid opaque type code");
      // Type code 252 with the bytes 01 02 becomes "base64:type252:AQI=".
      append_json_string(w.out, fmt::format("base64:type{}:{}", *code, vorn::codec::base64_encode(*bytes)));
      return {};
    }
    case JsonType::Date:
    case JsonType::Datetime:
    case JsonType::Timestamp: {
      auto t = v.get_time();
      if (!t.ok()) return text_error("invalid time data");
      append_json_string(w.out, t->with_fsp(6).to_string());
      return {};
    }
    case JsonType::Time: {
      auto d = v.get_duration();
      if (!d.ok()) return text_error("invalid duration data");
      Duration shown = *d;
      // get_duration has already rounded to the value's own fsp; only the copy that is shown is
      // set to 6.
      shown.fsp = 6;
      append_json_string(w.out, shown.to_string());
      return {};
    }
  }
  return text_error("unexpected JSON type");
}

}  // namespace

Result<JsonType> json_type_from(uint8_t code) {
  // Only the listed codes are cast. The gaps, 0x02 and 0x05 to 0x08, are refused like all codes
  // above 0x11.
  switch (code) {
    case 0x01: case 0x03: case 0x04: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x0E: case 0x0F: case 0x10: case 0x11:
      return static_cast<JsonType>(code);
    default:
      return Error::data_type("unexpected JSON type");
  }
}

// Meaningful for objects and arrays only; the type is not checked here.
Result<uint32_t> JsonRef::element_count() const {
  if (value.size() < 4) return Error::eof();
  return u32_at(value, 0);
}

Result<Bytes> JsonRef::object_get_key(uint32_t i) const {
  // Computed in 64 bits so that a large `i` cannot wrap. Key 2 has its entry at 8 + 12 = 20: the
  // offset in bytes 20 to 23, the length in 24 and 25.
  uint64_t entry = 8 + 6 * static_cast<uint64_t>(i);
  if (entry + 6 > value.size()) return Error::eof();
  uint64_t off = u32_at(value, entry);
  uint64_t len = static_cast<uint64_t>(value[entry + 4]) | static_cast<uint64_t>(value[entry + 5]) << 8;
  // The offset is tested first, so the subtraction cannot go below zero.
  if (off > value.size() || len > value.size() - off) return Error::eof();
  return value.subspan(off, len);
}

Result<JsonRef> JsonRef::object_get_val(uint32_t i) const {
  VORN_ASSIGN_OR_RETURN(uint32_t n, element_count());
  // Value entries start after all n key entries: with n = 2, value 1 is at 8 + 12 + 5 = 25.
  return val_entry_get(8 + 6 * static_cast<uint64_t>(n) + 5 * static_cast<uint64_t>(i));
}

Result<JsonRef> JsonRef::array_get_elem(uint32_t i) const {
  return val_entry_get(8 + 5 * static_cast<uint64_t>(i));
}

// Returns a view into this container's bytes, which must outlive it. Both container kinds end here
// once the place of the entry is known.
Result<JsonRef> JsonRef::val_entry_get(size_t entry_off) const {
  if (entry_off >= value.size() || value.size() - entry_off < 5) return Error::eof();
  VORN_ASSIGN_OR_RETURN(JsonType t, json_type_from(value[entry_off]));
  // A literal sits in the entry itself, in the byte after the type, so there is no offset to
  // follow.
  if (t == JsonType::Literal) return JsonRef{t, value.subspan(entry_off + 1, 1)};
  uint64_t off = u32_at(value, entry_off + 1);
  if (off > value.size()) return Error::eof();
  Bytes rest = value.subspan(off);
  // The entry stores no length, so it is worked out from the value's own first bytes.
  VORN_ASSIGN_OR_RETURN(uint64_t len, value_len(t, rest));
  if (len > rest.size()) return Error::eof();
  return JsonRef{t, rest.first(len)};
}

Result<Bytes> JsonRef::get_str_bytes() const { return prefixed_bytes(value); }

Result<Bytes> JsonRef::get_opaque_bytes() const {
  if (value.empty()) return Error::eof();
  return prefixed_bytes(value.subspan(1));
}

Result<uint8_t> JsonRef::get_opaque_type() const {
  if (value.empty()) return Error::eof();
  uint8_t code = value[0];
  // Narrower than is_known_field_type, which also takes 225.
  if (code <= 16 || code >= 245) return code;
  return Error::located("invalid opaque type code");
}

Result<Time> JsonRef::get_time() const {
  if (value.size() < 8) return Error::eof();
  return Time(u64_at(value, 0));
}

Result<Duration> JsonRef::get_duration() const {
  if (value.size() < 12) return Error::eof();
  int64_t nanos = static_cast<int64_t>(u64_at(value, 0));
  uint32_t fsp = u32_at(value, 8);
  // Both checks come before the cast to one byte, where 256 would turn into 0. Values from 128 up
  // give a located error, 7 to 127 a data type error.
  if (fsp >= 128) return Error::located("invalid fsp");
  if (fsp > 6) return Error::data_type(fmt::format("Invalid fsp {}", fsp));
  VORN_ASSIGN_OR_RETURN(int64_t rounded, checked_round(nanos, static_cast<uint8_t>(fsp)));
  return Duration{rounded, static_cast<uint8_t>(fsp)};
}

Status JsonRef::serialize(std::string& out, JsonStyle style) const {
  // The extra 1 pays for the visit to the outermost value: a string value of 4 bytes costs 5 and
  // starts with exactly 5.
  Walk w{out, style, value.size() + 1};
  return write_value(w, *this, 0);
}

Result<std::string> JsonRef::to_string_value() const {
  std::string s;
  s.reserve(128);
  VORN_RETURN_IF_ERROR(serialize(s));
  return s;
}

Result<std::string> Json::to_compact_string() const {
  std::string s;
  VORN_RETURN_IF_ERROR(as_ref().serialize(s, JsonStyle::kCompact));
  return s;
}

Result<Json> decode_json_value(Bytes& cursor) {
  if (cursor.empty()) return Error::located("Cant read json from empty bytes");
  VORN_ASSIGN_OR_RETURN(JsonType t, json_type_from(cursor[0]));
  Bytes rest = cursor.subspan(1);
  VORN_ASSIGN_OR_RETURN(uint64_t len, value_len(t, rest));
  if (len > rest.size()) return Error::eof();
  Json j;
  j.type = t;
  j.value.assign(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(len));
  // The cursor moves only here, after every check, so a failed decode leaves it where it was.
  cursor = rest.subspan(len);
  return j;
}

// Copies unescaped stretches whole and breaks them only at a quote, a backslash or a control byte.
// For a"b it copies a, writes the escaped quote, then copies b.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<uint8_t>(text[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0D: out += "\\r"; break;
      case 0x09: out += "\\t"; break;
      default:
        // Only control bytes below 0x20 without a short form get here, so two hex digits are
        // enough: 0x1F ends in 1f.
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

// Takes the shortest digits that read back as the same double and places the point itself. `v`
// must be finite, since the text of infinity or NaN has no exponent to find. For 1234.5 the digits
// are 12345 and p is 4.
void append_json_double(std::string& out, double v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // sci is "d[.ddd]e±xx": value = 0.d1..dn × 10^p with p = exponent + 1.
  size_t e_at = sci.find('e');
  std::string digits;
  digits += sci[0];
  // With a single digit the 'e' is at index 1 and there is no fraction to add.
  if (e_at > 1) digits.append(sci.substr(2, e_at - 2));
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is skipped.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  int p = exp10 + 1;
  int n = static_cast<int>(digits.size());
  // The sign is already written, so negative zero comes out as -0.0.
  if (v == 0) {
    out += "0.0";
  } else if (p > 0 && p <= 16) {
    // All digits lie before the point, so zeros fill up to it: 1200 has digits 12 and p = 4,
    // giving 1200.0. The added .0 keeps it readable as a double.
    if (n <= p) {
      out += digits;
      out.append(static_cast<size_t>(p - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(p));
      out += '.';
      out.append(digits, static_cast<size_t>(p));
    }
  } else if (p > -5 && p <= 0) {
    // 0.00012 has digits 12 and p = -3, so three zeros go in front of them.
    out += "0.";
    out.append(static_cast<size_t>(-p), '0');
    out += digits;
  } else {
    // Outside the plain range the exponent form is used: 1e16 has p = 17 and stays 1e16, while
    // 1e15 has p = 16 and is written out in full.
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    fmt::format_to(std::back_inserter(out), "e{}", p - 1);
  }
}

}  // namespace zedo_query_datatype
