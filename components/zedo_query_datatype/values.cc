/*
 * Renders numbers, enums, sets and float vectors as text, and tests or repairs UTF-8. The append
 * functions add to the caller's string without clearing it, so larger texts can be built piece by
 * piece. Enum and set names pass through `utf8_lossy`, which copies valid text and repairs the
 * rest.
 */
#include "zedo_query_datatype/values.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "text/utf8.h"

namespace zedo_query_datatype {

namespace {

template <typename F>
void append_plain(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // The largest binary64 takes 309 integer digits; the smallest subnormal
  // 324 fraction digits.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

}  // namespace

void append_int(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_padded(std::string& out, uint64_t v, int width) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  int n = static_cast<int>(res.ptr - buf);
  // The width is a minimum: 7 at width 2 becomes 07, while 838 keeps its three digits.
  if (n < width) out.append(static_cast<size_t>(width - n), '0');
  out.append(buf, res.ptr);
}

bool is_utf8(std::string_view bytes) {
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    // The mask picks the top bit of each of the eight bytes, which ASCII leaves clear. Byte order
    // does not matter for this test.
    if (w & 0x8080808080808080ull) break;
  }
  for (; i < bytes.size(); ++i) {
    // All bytes before `i` are ASCII, so no character straddles this point and the full check can
    // start here.
    if (static_cast<uint8_t>(bytes[i]) >= 0x80) return vorn::system::text::is_valid_utf8(bytes.substr(i));
  }
  return true;
}

void append_plain_double(std::string& out, double v) { append_plain(out, v); }
void append_plain_float(std::string& out, float v) { append_plain(out, v); }
std::string plain_double_text(double v) {
  std::string s;
  append_plain(s, v);
  return s;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  return vorn::system::text::lossy_utf8(bytes);
}

std::string EnumRef::to_string() const { return value == 0 ? std::string() : utf8_lossy(name); }

// Bit i selects the name between offset i and the next offset, or the end of `names` for the last
// one. With names "abc", offsets 0, 1, 2 and value 5, the result is "a,c".
std::string SetRef::to_string() const {
  std::string raw;
  if (value == 0) return raw;
  for (size_t i = 0; i < offsets.size(); ++i) {
    if ((value >> (i % 64) & 1) == 0) continue;
    size_t start = offsets[i];
    size_t end = i + 1 < offsets.size() ? offsets[i + 1] : names.size();
    // Offsets that run backwards or past the end are skipped, as `substr` throws when its start is
    // out of range.
    if (start > names.size() || end > names.size() || start > end) continue;
    if (!raw.empty()) raw += ',';
    raw.append(names.substr(start, end - start));
  }
  return utf8_lossy(raw);
}

Result<VectorFloat32Ref> VectorFloat32Ref::make(Bytes bytes) {
  if (bytes.size() % 4 != 0) return Error::located("Vector length error. Please check the input.");
  VectorFloat32Ref v(bytes);
  for (size_t i = 0; i < v.size(); ++i) {
    float f = v.at(i);
    if (std::isnan(f)) return Error::located("NaN not allowed in vector");
    if (std::isinf(f)) return Error::located("infinite value not allowed in vector");
  }
  return v;
}

// Builds the bits from little-endian bytes, whatever the host's byte order or the data's
// alignment: 00 00 80 3F is 0x3F800000, or 1.0. There is no bounds check, so the caller must keep
// `i` below `size()`.
float VectorFloat32Ref::at(size_t i) const {
  const uint8_t* p = bytes_.data() + 4 * i;
  uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                  static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

std::string VectorFloat32Ref::to_string() const {
  std::string s = "[";
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) s += ',';
    append_plain_float(s, at(i));
  }
  s += ']';
  return s;
}

}  // namespace zedo_query_datatype
