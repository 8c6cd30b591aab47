// The database's exact decimal number: its binary storage form (precision,
// scale, then groups of nine digits in four bytes) and its two texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "zedo_query_datatype/error.h"

namespace zedo_query_datatype {

inline constexpr size_t kDecimalWords = 9;
inline constexpr uint32_t kDigitsPerWord = 9;
inline constexpr uint32_t kWordBase = 1'000'000'000;

// Integer words hold their digits right-aligned, fraction words left-aligned
// (a last fraction word of t digits keeps them as its t top digits).
struct Decimal {
  uint8_t int_cnt = 1;
  uint8_t frac_cnt = 0;
  uint8_t result_frac_cnt = 0;
  bool negative = false;
  std::array<uint32_t, kDecimalWords> word_buf{};
};

// The outcome of fitting integer and fraction words into nine.
struct Res {
  enum class Kind { Ok, Truncated, Overflow };
  Kind kind = Kind::Ok;
  uint8_t int_words = 0;
  uint8_t frac_words = 0;
  // e.g. "Truncated((9, 0))".
  std::string debug_text() const;
};

// Reads one decimal (precision byte, scale byte, groups) off the front of
// `cursor` and advances it. On failure the cursor stands wherever reading stopped.
Result<Decimal> decode_decimal(Bytes& cursor);

// One group of `size` (1..4) bytes, big-endian; `first` flips the top bit of
// its first byte and is then cleared. Sizes 1..3 are sign-extended.
Result<int32_t> read_word(Bytes& cursor, size_t size, bool& first);

// (index of the first word with a significant integer digit, number of
// significant integer digits) of the first `int_cnt` integer digits.
std::pair<size_t, uint32_t> remove_leading_zeroes(const Decimal& d, uint32_t int_cnt);

// "-" when negative, the significant integer digits (or "0"), and, when the
// value holds fraction digits, "." and exactly `frac_cnt` of them.
std::string to_string_value(const Decimal& d);

// The text shown for a decimal value: rounded half up on the magnitude (or
// zero-extended) to min(result_frac_cnt, 30) fraction digits.
std::string decimal_display(const Decimal& d);

}  // namespace zedo_query_datatype
