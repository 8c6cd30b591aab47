/*
 * Builds the quoted form in one pass: decode_utf8 splits the input, ill-formed bytes and short
 * escapes are dealt with first, and is_printable decides whether the rest is copied or written as
 * hex.
 */
#include "text/debug_str.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "text/utf8.h"

namespace vorn::system::text {

namespace {

// The ASCII space is let through first because its own category, U_SPACE_SEPARATOR, is refused
// below.
bool is_printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string debug_quote(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const text::Utf8Char c = text::decode_utf8(utf8, pos);
    const bool first = pos == 0;
    if (!c.valid) {
      ::fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<unsigned char>(utf8[pos]));
      // The length is 1 here, so a truncated E2 82 comes out as \xE2\x82.
      pos += c.length;
      continue;
    }
    switch (c.code_point) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default: {
        const bool extend_at_start =
            first && u_hasBinaryProperty(static_cast<UChar32>(c.code_point), UCHAR_GRAPHEME_EXTEND);
        if (extend_at_start || !is_printable(c.code_point)) {
          ::fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c.code_point));
        } else {
          out.append(utf8.substr(pos, c.length));
        }
      }
    }
    pos += c.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace vorn::system::text
