// Reading decimal floating-point numbers of the readable texts.
#pragma once

#include <optional>
#include <string_view>

namespace vorn::system::readable {

// Reads `text` as a whole as a decimal number in double precision: an
// optional sign, then digits with an optional fractional part ("1", "1.",
// "1.5") or a fractional part alone (".5"), then an optional exponent `e` or
// `E` with an optional sign and at least one digit. Nothing else is accepted
// (no blanks, no "inf" or "nan", no hexadecimal). Rounds to nearest; a
// magnitude too large for a double gives an infinity and one too small a
// zero, each with the number's sign. Independent of the C locale.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace vorn::system::readable
