// Byte-string helpers shared by the codec tests (proto_wire, vorn_grpc/codec).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vorn::proto_wire::testing {

inline std::string bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

inline std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// `levels` unknown groups of field 99 nested inside each other, all closed.
inline std::string nested_groups(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += bytes({0x9b, 0x06});  // field 99 StartGroup
  for (int i = 0; i < levels; ++i) out += bytes({0x9c, 0x06});  // field 99 EndGroup
  return out;
}

}  // namespace vorn::proto_wire::testing
