/*
 * Decodes the packed decimal form into words of nine digits and writes such a number as text.
 * decode_decimal takes its groups through read_word, undoes the sign inversion and fills word_buf
 * with integer words, then fraction words. It drops leading zero integer words and lowers int_cnt
 * with them, so the fraction starts at word words_for(int_cnt); digits_of relies on this to split
 * the number into two digit strings. to_string_value joins those as they are, and decimal_display
 * rounds or pads them first.
 */
#include "zedo_query_datatype/decimal.h"

#include <algorithm>

#include <fmt/format.h>

#include "zedo_query_datatype/values.h"

namespace zedo_query_datatype {

namespace {

// Bytes taken by a group of fewer than nine digits, indexed by the digit count: 2 digits take 1
// byte, 3 take 2, 7 take 4.
constexpr std::array<uint8_t, 10> kDigToBytes = {0, 1, 1, 2, 2, 3, 3, 4, 4, 4};
constexpr std::array<uint64_t, 11> kPow10 = {1,         10,         100,         1000,
                                             10000,     100000,     1000000,     10000000,
                                             100000000, 1000000000, 10000000000};
constexpr uint8_t kMaxDisplayScale = 30;

// Rounds up: 0 digits need 0 words, 9 need 1 and 10 need 2.
uint32_t words_for(uint32_t digits) { return (digits + kDigitsPerWord - 1) / kDigitsPerWord; }

// Integer digits (significant only, may be empty) and the fraction digits.
struct DigitText {
  std::string int_part;
  std::string frac_part;
};

DigitText digits_of(const Decimal& d) {
  DigitText out;
  auto [w, n] = remove_leading_zeroes(d, d.int_cnt);
  // With no digits at all, one digit is still read from the first word; a zero is cleared again
  // below and join writes "0".
  if (n + d.frac_cnt == 0) {
    n = 1;
    w = 0;
  }
  // The first word holds what is left over from full words: for n = 12 it gives 3 digits, and the
  // next word gives 9.
  uint32_t first = (n - 1) % kDigitsPerWord + 1;
  for (uint32_t left = n, take = first; left > 0; left -= take, take = kDigitsPerWord, ++w) {
    uint32_t word = w < kDecimalWords ? d.word_buf[w] : 0;
    // The modulo drops what lies above the digit count: a one-digit group holding 50 gives "0".
    append_padded(out.int_part, word % kPow10[take], static_cast<int>(take));
  }
  // A lone "0" of an all-zero integer part reads as no significant digit.
  if (out.int_part.find_first_not_of('0') == std::string::npos) out.int_part.clear();
  // Starts from int_cnt, not from the significant count n, because leading zeros inside the
  // integer words still take up room.
  size_t fw = words_for(d.int_cnt);
  while (out.frac_part.size() < d.frac_cnt) {
    uint32_t word = fw < kDecimalWords ? d.word_buf[fw] : 0;
    append_padded(out.frac_part, word, 9);
    ++fw;
  }
  // Words add nine digits at a time, so the surplus is cut: 340000000 with frac_cnt 2 leaves "34".
  out.frac_part.resize(d.frac_cnt);
  return out;
}

std::string join(bool negative, const std::string& int_part, const std::string& frac_part) {
  std::string s;
  s.reserve(int_part.size() + frac_part.size() + 3);
  // The sign follows the flag even when the digits are zeros, so "-0.00" is possible.
  if (negative) s += '-';
  s += int_part.empty() ? "0" : int_part;
  if (!frac_part.empty()) {
    s += '.';
    s += frac_part;
  }
  return s;
}

}  // namespace

std::string Res::debug_text() const {
  const char* name = kind == Kind::Ok ? "Ok" : kind == Kind::Truncated ? "Truncated" : "Overflow";
  return fmt::format("{}(({}, {}))", name, int_words, frac_words);
}

Result<int32_t> read_word(Bytes& cursor, size_t size, bool& first) {
  if (size < 1 || size > 4) return Error::located("decimal group size out of range");
  if (cursor.size() < size) return Error::truncated();
  uint32_t v = 0;
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = cursor[i];
    if (i == 0 && first) {
      // Adding 0x80 in one byte flips the top bit: 0x8C becomes 0x0C. Clearing `first` leaves the
      // later groups alone.
      b = static_cast<uint8_t>(b + 0x80);
      first = false;
    }
    v = v << 8 | b;
  }
  cursor = cursor.subspan(size);
  if (size < 4) {
    uint32_t sign = 1u << (8 * size - 1);
    // Sign extension lets decode_decimal undo the inversion with one 32-bit mask: 0x73 becomes
    // 0xF3, then 0xFFFFFFF3, and XOR with all ones gives 12.
    if (v & sign) v |= ~((sign << 1) - 1);
  }
  return static_cast<int32_t>(v);
}

Result<Decimal> decode_decimal(Bytes& cursor) {
  // The third byte is needed even when there are no digits, because the sign is read from it.
  if (cursor.size() < 3) return Error::located(fmt::format("decimal too short: {} < 3", cursor.size()));
  uint8_t prec = cursor[0];
  uint8_t frac = cursor[1];
  cursor = cursor.subspan(2);
  if (prec < frac) {
    return Error::located(fmt::format("invalid decimal, precision {} < frac_cnt {}", prec, frac));
  }
  uint32_t int_digits = prec - frac;
  uint32_t wi = words_for(int_digits);
  uint32_t wf = words_for(frac);
  // Refusing this before reading any group keeps idx within word_buf below. 90 integer digits need
  // 10 words and overflow; 81 integer and 9 fraction digits fill 9 words, leaving 0 for the
  // fraction.
  if (wi + wf > kDecimalWords) {
    Res res = wi > kDecimalWords
                  ? Res{Res::Kind::Overflow, static_cast<uint8_t>(kDecimalWords), 0}
                  : Res{Res::Kind::Truncated, static_cast<uint8_t>(wi),
                        static_cast<uint8_t>(kDecimalWords - wi)};
    return Error::located("decoding decimal failed: " + res.debug_text());
  }
  // A stored negative number has every byte inverted; its first byte's top
  // bit (set for positives) says which.
  bool negative = (cursor[0] & 0x80) == 0;
  uint32_t mask = negative ? 0xFFFFFFFFu : 0;
  bool first = true;

  // One group with the sign mask applied: a negative number's groups come
  // out as their digit values.
  auto group = [&cursor, &first, mask](size_t size) -> Result<uint32_t> {
    VORN_ASSIGN_OR_RETURN(int32_t raw, read_word(cursor, size, first));
    return static_cast<uint32_t>(raw) ^ mask;
  };

  Decimal d;
  d.int_cnt = static_cast<uint8_t>(int_digits);
  d.frac_cnt = frac;
  size_t idx = 0;
  // Leftover integer digits form the first group and leftover fraction digits the last. Precision
  // 20 with scale 7 gives groups of 4, 9 and 7 digits.
  uint32_t lead = int_digits % kDigitsPerWord;
  if (lead > 0) {
    VORN_ASSIGN_OR_RETURN(uint32_t x, group(kDigToBytes[lead]));
    // One power above the digit count: the database accepts these too.
    if (x >= kPow10[lead + 1]) return Error::located("invalid leading digits for decimal number");
    if (x == 0) {
      d.int_cnt = static_cast<uint8_t>(d.int_cnt - lead);
    } else {
      d.word_buf[idx++] = x;
    }
  }
  for (uint32_t i = 0; i < int_digits / kDigitsPerWord; ++i) {
    VORN_ASSIGN_OR_RETURN(uint32_t x, group(4));
    if (x >= kWordBase) return Error::located("invalid int part for decimal number");
    // A zero word is dropped only while nothing has been stored; after that it holds a place and
    // must stay.
    if (idx == 0 && x == 0) {
      d.int_cnt = static_cast<uint8_t>(d.int_cnt - kDigitsPerWord);
    } else {
      d.word_buf[idx++] = x;
    }
  }
  for (uint32_t i = 0; i < frac / kDigitsPerWord; ++i) {
    VORN_ASSIGN_OR_RETURN(d.word_buf[idx], group(4));
    if (d.word_buf[idx++] >= kWordBase) return Error::located("invalid frac part decimal number");
  }
  uint32_t trail = frac % kDigitsPerWord;
  if (trail > 0) {
    VORN_ASSIGN_OR_RETURN(uint32_t x, group(kDigToBytes[trail]));
    // Moves the digits to the top of the word: 34 with trail 2 becomes 340,000,000. The product
    // needs 64 bits, or a large bad group could wrap round to a value that passes the check below.
    uint64_t scaled = static_cast<uint64_t>(x) * kPow10[9 - trail];
    if (scaled >= kWordBase) return Error::located("invalid trailing digits for decimal number");
    d.word_buf[idx++] = static_cast<uint32_t>(scaled);
  }
  // A zero without fraction digits loses its sign and gets int_cnt 1; with fraction digits it
  // keeps both sign and scale.
  if (d.int_cnt == 0 && d.frac_cnt == 0) return Decimal{};
  d.negative = negative;
  d.result_frac_cnt = frac;
  return d;
}

std::pair<size_t, uint32_t> remove_leading_zeroes(const Decimal& d, uint32_t int_cnt) {
  uint32_t n = int_cnt;
  if (n == 0) return {0, 0};
  size_t idx = 0;
  // The top word holds 1 to 9 digits: 3 when n is 12.
  uint32_t in_word = (n - 1) % kDigitsPerWord + 1;
  while (idx < kDecimalWords && d.word_buf[idx] == 0) {
    n -= std::min(in_word, n);
    in_word = kDigitsPerWord;
    ++idx;
    // Stops at the end of the integer digits, so fraction words are not counted.
    if (n == 0) return {idx, 0};
  }
  if (idx >= kDecimalWords) return {idx, 0};
  uint32_t k = (n - 1) % kDigitsPerWord;
  // Drops leading zeros inside the word: 42 in a nine-digit word lowers n from 9 to 2.
  while (k > 0 && d.word_buf[idx] < kPow10[k]) {
    --n;
    --k;
  }
  return {idx, n};
}

std::string to_string_value(const Decimal& d) {
  DigitText t = digits_of(d);
  return join(d.negative, t.int_part, t.frac_part);
}

std::string decimal_display(const Decimal& d) {
  DigitText t = digits_of(d);
  size_t scale = std::min(d.result_frac_cnt, kMaxDisplayScale);
  if (t.frac_part.size() > scale) {
    // The first dropped digit alone decides, and the sign is added later, so negative values round
    // away from zero.
    bool up = t.frac_part[scale] >= '5';
    t.frac_part.resize(scale);
    if (up) {
      // Carry through the kept fraction digits, then the integer digits.
      std::string all = t.int_part + t.frac_part;
      size_t i = all.size();
      while (i > 0 && all[i - 1] == '9') all[--i] = '0';
      // The digits were all nines, or there were none, so the carry adds a digit: "99" becomes
      // "100".
      if (i == 0) {
        all.insert(all.begin(), '1');
      } else {
        ++all[i - 1];
      }
      // Split from the end, because the integer part may have grown by one digit.
      t.int_part = all.substr(0, all.size() - scale);
      t.frac_part = all.substr(all.size() - scale);
    }
  }
  // Pads when more digits are asked for than held: 12.34 at scale 4 becomes 12.3400.
  t.frac_part.resize(scale, '0');
  return join(d.negative, t.int_part, t.frac_part);
}

}  // namespace zedo_query_datatype
