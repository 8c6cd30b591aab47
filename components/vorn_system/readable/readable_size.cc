/*
 * Turns a size text into a byte count by trimming it, splitting off the leading run of number
 * characters and taking the trimmed rest as the unit. The unit is looked up before the number is
 * parsed, so a text with both wrong reports the unit. Plain digits counted in bytes take an exact
 * integer parse, and other numbers go through a double that is scaled, truncated and clamped.
 */
#include "vorn_system/readable/readable_size.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "text/debug_str.h"
#include "vorn_system/readable/decimal.h"
#include "text/white_space.h"

namespace vorn::system::readable {

namespace {

base::Error size_error(std::string message) {
  return base::Error(base::ErrorKind::kInvalidInput, std::move(message));
}

// Looks at single characters only; whether they form a number is left to the parsers. Because 'E'
// counts, "1EB" splits into "1E" and "B" and fails as a number, not as a unit.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}

// Also true for an empty text, which is why the exact path in `from_str` still has to refuse an
// empty number.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The result 1, for no unit or "B", is also what lets `from_str` choose the exact path; no entry
// of the table yields it.
std::optional<std::uint64_t> unit_multiplier(std::string_view unit) {
  struct Unit {
    std::string_view a, b, c;
    std::uint64_t multiplier;
  };
  static constexpr Unit kUnits[] = {
      {"K", "KB", "KiB", ReadableSize::kKiB}, {"M", "MB", "MiB", ReadableSize::kMiB},
      {"G", "GB", "GiB", ReadableSize::kGiB}, {"T", "TB", "TiB", ReadableSize::kTiB},
      {"P", "PB", "PiB", ReadableSize::kPiB},
  };
  if (unit.empty() || unit == "B") return 1;
  for (const Unit& u : kUnits) {
    if (unit == u.a || unit == u.b || unit == u.c) return u.multiplier;
  }
  return std::nullopt;
}

// Truncation toward zero with saturation; a product below one byte gives 0.
std::uint64_t saturating_bytes(double product) {
  constexpr double kTwoPow64 = 18446744073709551616.0;
  // Written as a negation so that NaN gives 0 too; with `product <= 0.0` it would slip through to
  // the cast.
  if (!(product > 0.0)) return 0;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so the bound is tested
  // before the cast.
  if (product >= kTwoPow64) return UINT64_MAX;
  return static_cast<std::uint64_t>(product);
}

}  // namespace

base::Result<ReadableSize> ReadableSize::from_str(std::string_view text) {
  const std::string_view s = text::trim_white_space(text);
  if (s.empty()) return size_error(::fmt::format("{} is not a valid size.", text::debug_quote(text)));
  if (!is_ascii(s)) {
    return size_error(::fmt::format("ASCII string is expected, but got {}", text::debug_quote(text)));
  }

  std::size_t number_len = 0;
  while (number_len < s.size() && is_number_char(s[number_len])) ++number_len;
  const std::string_view number = s.substr(0, number_len);
  const std::string_view unit = text::trim_white_space(s.substr(number_len));

  const std::optional<std::uint64_t> multiplier = unit_multiplier(unit);
  if (!multiplier) {
    return size_error(::fmt::format(
        "only B, KB, KiB, MB, MiB, GB, GiB, TB, TiB, PB, and PiB are supported: {}",
        text::debug_quote(text)));
  }
  const auto invalid = [&] {
    return size_error(::fmt::format("invalid size string: {}", text::debug_quote(text)));
  };

  if (*multiplier == 1 && all_digits(number)) {
    // Exact path: a float would round integers above 2^53.
    std::uint64_t bytes = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), bytes);
    // An integer of 2^64 or more makes from_chars report an error and is refused here, whereas
    // "18446744073709551616.0" takes the double path and is clamped.
    if (number.empty() || ec != std::errc() || ptr != number.data() + number.size()) return invalid();
    return ReadableSize(bytes);
  }

  const std::optional<double> value = parse_decimal(number);
  if (!value) return invalid();
  // A byte count below zero can only be a mistake; reading it as 0 would
  // quietly turn a limit off or a budget to nothing.
  if (number.starts_with('-')) {
    // The condition looks at the character, not the value: "-0" reads as a zero that a `*value <
    // 0` test would let through.
    return size_error(::fmt::format("a size cannot be negative: {}", text::debug_quote(text)));
  }
  // Each multiplier is a power of two and so exact as a double. "1.5e-3K" becomes 0.0015 * 1,024 =
  // 1.536 and is cut to 1 byte.
  return ReadableSize(saturating_bytes(*value * static_cast<double>(*multiplier)));
}

}  // namespace vorn::system::readable
