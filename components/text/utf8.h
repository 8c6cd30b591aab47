// Strict UTF-8 decoding: what the rest of the system accepts as text.
//
// "Strict" means the well-formed sequences of the Unicode standard only: no
// overlong forms, no encoded surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF, no truncated sequence.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::system::text {

struct Utf8Char {
  char32_t code_point = 0;  // meaningful only when `valid`
  std::size_t length = 1;   // bytes consumed, at least 1
  bool valid = false;
  // For an ill-formed sequence: the bytes of its maximal ill-formed subpart
  // (the lead byte and the continuation bytes that still fitted), at least 1;
  // what a lossy conversion replaces by one U+FFFD. Equals `length` when valid.
  std::size_t subpart = 1;
};

// Decodes the character that starts at byte `pos`. Requires pos < text.size().
// An ill-formed sequence yields valid=false with length 1, so that a caller
// stepping by `length` visits every byte of a broken sequence on its own; one
// stepping by `subpart` visits each maximal ill-formed subpart once.
Utf8Char decode_utf8(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The byte offset of the first ill-formed sequence (where `decode_utf8`
// stepping by `length` first answers valid=false), or nullopt when the
// whole text is well-formed. A vectorized check (simdjson's) answers for a
// well-formed text, at many times the speed of a walk by character; only a
// text it refuses is walked, to find where.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);
// The same answer from the walk alone (runs of ASCII skipped eight bytes at
// a time): what the vectorized check is held to by the tests and the fuzz
// target of the change-log record.
std::optional<std::size_t> first_invalid_utf8_by_char(std::string_view text);

// How many U+FFFD a lossy conversion writes for a broken sequence: one per
// maximal ill-formed subpart (the Unicode standard's practice), or one per
// byte of it.
enum class Replacement { kPerSubpart, kPerByte };

// `text` with every ill-formed sequence replaced by U+FFFD; well-formed
// characters are copied unchanged.
std::string lossy_utf8(std::string_view text, Replacement per = Replacement::kPerSubpart);

// Number of characters in `text`, counting each ill-formed byte as one.
std::size_t count_chars(std::string_view text);

// Appends the UTF-8 form of `code_point` to `out`. Requires a Unicode scalar
// value (at most U+10FFFF, not a surrogate): callers decode or check first.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace vorn::system::text
