// Unicode white space, as the readable size and duration texts strip it.
#pragma once

#include <string_view>

namespace vorn::system::text {

// True for the 25 characters with the Unicode White_Space property: U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool is_white_space(char32_t c);

// `text` without leading and trailing white space. Ill-formed UTF-8 bytes are
// not white space. The result is a view into `text`.
std::string_view trim_white_space(std::string_view text);

}  // namespace vorn::system::text
