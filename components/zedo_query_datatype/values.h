// Enum, set and 32-bit float vector values, and the plain number text of
// floating-point values used throughout the codec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zedo_query_datatype/error.h"

namespace zedo_query_datatype {

// The shortest digits that read back as the same value in its own width,
// positional, no exponent, no "." without fraction digits: 1, 1.5,
// 100000000000000000000, 0.0000001, -0; NaN, inf and -inf spelled so.
void append_plain_double(std::string& out, double v);
void append_plain_float(std::string& out, float v);
std::string plain_double_text(double v);

// Decimal digits of integers, appended; "-" before a negative value.
void append_int(std::string& out, int64_t v);
void append_uint(std::string& out, uint64_t v);
// `v` in at least `width` digits, zero-padded on the left.
void append_padded(std::string& out, uint64_t v, int width);

// Strict UTF-8 (text/utf8.h), with a fast pass over plain ASCII.
bool is_utf8(std::string_view bytes);

// `bytes` read as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The member's name and value (0: the empty member).
struct EnumRef {
  std::string_view name;
  uint64_t value = 0;
  // Empty for value 0, else the name (lossy UTF-8).
  std::string to_string() const;
};

// The definition's member names, back to back in `names` starting at
// `offsets`, and the value: bit i (mod 64) set means member i is present.
struct SetRef {
  std::string_view names;
  std::vector<size_t> offsets;
  uint64_t value = 0;
  // The present members joined by "," (lossy UTF-8).
  std::string to_string() const;
};

// n × 4 bytes of little-endian binary32 elements, viewed; valid while the
// bytes are.
class VectorFloat32Ref {
 public:
  // Refuses a length that is not a multiple of 4, NaN and infinite elements
  // (located errors; the first offending element decides).
  static Result<VectorFloat32Ref> make(Bytes bytes);

  size_t size() const { return bytes_.size() / 4; }
  float at(size_t i) const;
  Bytes bytes() const { return bytes_; }
  // "[" elements in plain text joined by "," "]".
  std::string to_string() const;

 private:
  explicit VectorFloat32Ref(Bytes b) : bytes_(b) {}
  Bytes bytes_;
};

}  // namespace zedo_query_datatype
