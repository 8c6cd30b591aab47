// Test-only encoders (binary decimal, packed time, binary JSON) and checks
// shared by the codec's tests and fuzz targets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zedo_query_datatype/error.h"

namespace zedo_query_datatype::testing {

using ByteVec = std::vector<uint8_t>;

inline Bytes view(const ByteVec& v) { return Bytes(v); }
inline ByteVec from_text(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// The message after the location prefix "[...]: ", or "<no location prefix>".
inline std::string after_location(const Error& e) {
  std::string m = e.message();
  if (m.empty() || m[0] != '[') return "<no location prefix>";
  size_t at = m.find("]: ");
  return at == std::string::npos ? "<no location prefix>" : m.substr(at + 3);
}

// MySQL binary decimal of the given digits: precision and scale bytes, then
// the groups. `int_digits` is left-padded with zeros to prec - scale digits,
// `frac_digits` right-padded to scale digits.
inline ByteVec encode_decimal(bool negative, std::string int_digits, std::string frac_digits, uint8_t prec,
                              uint8_t scale) {
  static constexpr uint8_t kSize[10] = {0, 1, 1, 2, 2, 3, 3, 4, 4, 4};
  size_t idig = static_cast<size_t>(prec - scale);
  int_digits.insert(0, idig - int_digits.size(), '0');
  frac_digits.resize(scale, '0');
  ByteVec groups;
  auto put = [&groups](std::string_view digits, size_t size) {
    uint32_t v = digits.empty() ? 0 : static_cast<uint32_t>(std::stoul(std::string(digits)));
    for (size_t i = size; i > 0; --i) groups.push_back(static_cast<uint8_t>(v >> (8 * (i - 1))));
  };
  size_t lead = idig % 9;
  if (lead) put(std::string_view(int_digits).substr(0, lead), kSize[lead]);
  for (size_t at = lead; at < idig; at += 9) put(std::string_view(int_digits).substr(at, 9), 4);
  size_t full = scale / 9 * 9;
  for (size_t at = 0; at < full; at += 9) put(std::string_view(frac_digits).substr(at, 9), 4);
  if (scale % 9) put(std::string_view(frac_digits).substr(full), kSize[scale % 9]);
  if (negative) for (auto& b : groups) b = static_cast<uint8_t>(~b);
  if (!groups.empty()) groups[0] ^= 0x80;
  ByteVec out{prec, scale};
  out.insert(out.end(), groups.begin(), groups.end());
  return out;
}

// A date-and-time column's packed value.
inline uint64_t pack_time(uint64_t y, uint64_t mo, uint64_t d, uint64_t h, uint64_t mi, uint64_t s,
                          uint64_t us) {
  return (y * 13 + mo) << 46 | d << 41 | h << 36 | mi << 30 | s << 24 | us;
}

inline void put_u32(ByteVec& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_u64(ByteVec& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_varint(ByteVec& b, uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<uint8_t>(v));
}

// One binary JSON value: its type code and value bytes.
struct JsonValue {
  uint8_t type;
  ByteVec bytes;
};

inline JsonValue json_literal(uint8_t lit) { return {0x04, {lit}}; }
inline JsonValue json_i64(int64_t v) {
  JsonValue j{0x09, {}};
  put_u64(j.bytes, static_cast<uint64_t>(v));
  return j;
}
inline JsonValue json_double(double v) {
  JsonValue j{0x0B, {}};
  uint64_t bits;
  __builtin_memcpy(&bits, &v, 8);
  put_u64(j.bytes, bits);
  return j;
}
inline JsonValue json_string(std::string_view s) {
  JsonValue j{0x0C, {}};
  put_varint(j.bytes, s.size());
  // Byte by byte: g++ 12 at -O2 misreads a range insert after one push as out of bounds.
  for (char c : s) j.bytes.push_back(static_cast<uint8_t>(c));
  return j;
}

// An object (with keys) or array (keys empty) laid out like the database:
// header, key entries, value entries, key bytes, nested values.
inline JsonValue json_container(const std::vector<std::string>& keys, const std::vector<JsonValue>& vals,
                                bool object) {
  size_t n = vals.size();
  size_t entries = 8 + (object ? 6 * n : 0) + 5 * n;
  ByteVec data;
  std::vector<uint32_t> key_off;
  for (const auto& k : keys) {
    key_off.push_back(static_cast<uint32_t>(entries + data.size()));
    for (char c : k) data.push_back(static_cast<uint8_t>(c));
  }
  ByteVec ventries;
  for (const auto& v : vals) {
    ventries.push_back(v.type);
    if (v.type == 0x04) {
      ventries.push_back(v.bytes[0]);
      ventries.insert(ventries.end(), 3, 0);
    } else {
      put_u32(ventries, static_cast<uint32_t>(entries + data.size()));
      data.insert(data.end(), v.bytes.begin(), v.bytes.end());
    }
  }
  JsonValue j{static_cast<uint8_t>(object ? 0x01 : 0x03), {}};
  put_u32(j.bytes, static_cast<uint32_t>(n));
  put_u32(j.bytes, static_cast<uint32_t>(entries + data.size()));
  for (size_t i = 0; object && i < n; ++i) {
    put_u32(j.bytes, key_off[i]);
    j.bytes.push_back(static_cast<uint8_t>(keys[i].size()));
    j.bytes.push_back(static_cast<uint8_t>(keys[i].size() >> 8));
  }
  j.bytes.insert(j.bytes.end(), ventries.begin(), ventries.end());
  j.bytes.insert(j.bytes.end(), data.begin(), data.end());
  return j;
}

// The datum of a JSON value: flag 10, type byte, value bytes.
inline ByteVec json_datum(const JsonValue& j) {
  ByteVec out{10, j.type};
  out.insert(out.end(), j.bytes.begin(), j.bytes.end());
  return out;
}

}  // namespace zedo_query_datatype::testing
