#include "text/white_space.h"

#include "text/utf8.h"

namespace vorn::system::text {

bool is_white_space(char32_t c) {
  // The set is closed (the property is stable across Unicode versions), so a
  // fixed list is safer than a table lookup that could drift with ICU.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char c = decode_utf8(text, pos);
    if (!(c.valid && is_white_space(c.code_point))) {
      if (begin == text.size()) begin = pos;
      end = pos + c.length;
    }
    pos += c.length;
  }
  if (begin == text.size()) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

}  // namespace vorn::system::text
