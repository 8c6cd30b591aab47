// Printable text of a byte string with backslash escapes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quaro_util {

// \n \r \t \" \\ for those bytes, other bytes 0x20..0x7E as themselves, every
// other byte as a backslash and three octal digits. Always plain ASCII.
std::string escape(std::span<const uint8_t> bytes);
inline std::string escape(std::string_view bytes) {
  return escape({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace quaro_util
