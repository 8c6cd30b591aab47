/*
 * Turns bytes into lowercase hex through a single loop: the string-returning forms size the result
 * and end in hex_lower_to.
 */
#include "codec/hex.h"

namespace vorn::codec {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  hex_lower_to(bytes, out.data());
  return out;
}

void hex_lower_to(std::string_view bytes, char* out) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Unsigned, so bytes from 0x80 up cannot shift into a negative index: 0xab gives indices 10
    // and 11.
    const auto b = static_cast<uint8_t>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
}

}  // namespace vorn::codec
