#include "codec/hex.h"

namespace vorn::codec {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vorn::codec
