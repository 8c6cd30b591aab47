#include "vorn_system/readable/decimal.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace vorn::system::readable {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The parts of a number that match the grammar, as views into the text.
struct DecimalParts {
  bool negative = false;
  std::string_view int_digits;
  std::string_view frac_digits;
  bool exp_negative = false;
  std::string_view exp_digits;
  std::string_view unsigned_text;  // the text after a leading sign
};

std::optional<DecimalParts> split(std::string_view text) {
  DecimalParts p;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    p.negative = text[i] == '-';
    ++i;
  }
  p.unsigned_text = text.substr(i);
  const std::size_t int_begin = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  p.int_digits = text.substr(int_begin, i - int_begin);
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t frac_begin = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    p.frac_digits = text.substr(frac_begin, i - frac_begin);
  }
  if (p.int_digits.empty() && p.frac_digits.empty()) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      p.exp_negative = text[i] == '-';
      ++i;
    }
    const std::size_t exp_begin = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    p.exp_digits = text.substr(exp_begin, i - exp_begin);
    if (p.exp_digits.empty()) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  return p;
}

// Decimal exponent of the leading significant digit plus one, i.e. the value
// lies in [10^(m-1), 10^m). Used only to tell overflow from underflow, which
// from_chars reports alike; saturates instead of wrapping for absurd exponents.
std::int64_t magnitude(const DecimalParts& p) {
  constexpr std::int64_t kCap = std::int64_t{1} << 40;
  std::int64_t exp = 0;
  for (char c : p.exp_digits) {
    exp = exp * 10 + (c - '0');
    if (exp > kCap) { exp = kCap; break; }
  }
  if (p.exp_negative) exp = -exp;
  std::size_t lead = 0;
  while (lead < p.int_digits.size() && p.int_digits[lead] == '0') ++lead;
  std::int64_t digits_before_point;
  if (lead < p.int_digits.size()) {
    digits_before_point = static_cast<std::int64_t>(p.int_digits.size() - lead);
  } else {
    std::size_t z = 0;
    while (z < p.frac_digits.size() && p.frac_digits[z] == '0') ++z;
    if (z == p.frac_digits.size()) return std::numeric_limits<std::int64_t>::min();  // zero
    digits_before_point = -static_cast<std::int64_t>(z);
  }
  return digits_before_point + exp;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  const std::optional<DecimalParts> parts = split(text);
  if (!parts) return std::nullopt;
  // from_chars takes no leading '+', and the grammar check above already
  // ruled out a second sign, so handing it the unsigned rest is exact.
  const std::string_view digits = parts->unsigned_text;
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = magnitude(*parts) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return parts->negative ? -value : value;
}

}  // namespace vorn::system::readable
