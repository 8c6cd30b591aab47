// Lowercase hexadecimal text of byte strings, the form in which row handles
// and other raw keys appear in log lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn::codec {

// Every byte as two lowercase hexadecimal digits, high nibble first, with no
// prefix and no separator; empty input gives the empty text.
std::string hex_lower(std::span<const uint8_t> bytes);

// The same for bytes held in a string (any content, not only text).
std::string hex_lower(std::string_view bytes);

// The same text written to `out`, which has room for 2 * bytes.size()
// characters: for a caller that keeps it on its stack.
void hex_lower_to(std::string_view bytes, char* out);

}  // namespace vorn::codec
