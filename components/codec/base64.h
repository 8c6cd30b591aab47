// Standard base64 (RFC 4648 alphabet A-Z a-z 0-9 + /, padded with '='),
// decoded strictly so that every byte string has exactly one accepted text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorn::codec {

// The padded standard base64 text of `bytes`; empty input gives "".
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const uint8_t> bytes);

// Decodes canonical padded standard base64 into the bytes it names; "" gives
// the empty byte string. Refused, with an ErrorKind::kInvalidInput error whose
// message is the complaint, in this order of checks:
//   - the first byte outside the alphabet and not '=' (a blank, a line break,
//     the URL-safe '-' and '_'): "Invalid symbol {byte}, offset {i}." (byte as
//     a decimal number, i counted from 0);
//   - a '=' that is followed by a symbol: the same text for the first '=';
//   - more than two '=': "Invalid padding";
//   - a symbol count that leaves one symbol over a whole group:
//     "Invalid input length";
//   - missing or extra padding (the text length is not a multiple of four
//     with exactly the needed '='): "Invalid padding";
//   - the last symbol has non-zero bits that fall outside the decoded bytes:
//     "Invalid last symbol {byte}, offset {i}."
base::Result<std::string> base64_decode(std::string_view text);

}  // namespace vorn::codec
