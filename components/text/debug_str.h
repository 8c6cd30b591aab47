// The debug form of a text: a quoted literal that shows every character
// unambiguously, for error messages and log lines that quote outside input.
#pragma once

#include <string>
#include <string_view>

namespace vorn::system::text {

// `utf8` in double quotes, with these escapes:
//   "  \  tab  CR  LF  NUL   ->  \"  \\  \t  \r  \n  \0
//   a non-printable character -> \u{hex}, lowercase, without leading zeros
//   a byte that is not part of well-formed UTF-8 -> \xNN, two uppercase hex digits, one per byte
// Non-printable are the general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs
// except the ASCII space; a Grapheme_Extend character is also escaped when it
// is the very first character, where it would otherwise fuse with the quote.
// The single quote is not escaped.
std::string debug_quote(std::string_view utf8);

}  // namespace vorn::system::text
