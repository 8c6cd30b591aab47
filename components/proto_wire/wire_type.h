// Protobuf wire types, the names under which the API's decode errors quote
// them, and the LEB128 varint and key writers that the decoder's canonical
// form and the encoder share. (The engine's stop-bit VInt is another code and
// lives in fulmex.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::proto_wire {

enum class WireType : uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", ... as the API's decode errors print them. The
// returned view is static.
std::string_view wire_type_name(WireType type);

// Bytes of the shortest varint of `v` (1 to 10).
inline size_t varint_size(uint64_t v) {
  // One byte per started group of seven bits; `v | 1` makes 0 take one byte.
  return static_cast<size_t>((64 - __builtin_clzll(v | 1) + 6) / 7);
}

inline uint64_t make_key(int number, WireType type) {
  return (static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(type);
}

inline void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Writes the varint at `p`, which must have varint_size(v) bytes of room;
// returns the byte after it.
inline uint8_t* put_varint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

inline void put_key(std::string& out, int number, WireType type) {
  put_varint(out, make_key(number, type));
}

}  // namespace vorn::proto_wire
