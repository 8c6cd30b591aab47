/*
 * Parses durations such as "1h30m" and converts them to whole units. from_str consumes one number
 * and unit at a time, adds everything up in microseconds as a double, and splits the total into
 * seconds and nanoseconds at the end. The conversions work on integers and saturate instead of
 * wrapping.
 */
#include "vorn_system/readable/readable_duration.h"

#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "vorn_system/readable/decimal.h"
#include "text/white_space.h"

namespace vorn::system::readable {

namespace {

constexpr std::uint64_t kMicrosPerSecond = 1'000'000;
constexpr double kDayMicros = 86'400'000'000.0;
constexpr double kHourMicros = 3'600'000'000.0;
constexpr double kMinuteMicros = 60'000'000.0;
constexpr double kSecondMicros = 1'000'000.0;
constexpr double kMilliMicros = 1'000.0;
constexpr double kMicroMicros = 1.0;

constexpr std::string_view kUnsupported = "valid duration, only d, h, m, s, ms, us are supported.";

base::Error duration_error(std::string message) {
  return base::Error(base::ErrorKind::kInvalidInput, std::move(message));
}

bool is_ascii(std::string_view s) {
  // char may be signed, so the cast is needed for bytes from 0x80 up to compare as large values.
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// NaN (only reachable as inf - inf from absurd exponents) becomes 0, like a
// saturating float-to-integer cast.
std::uint64_t saturating_micros(double total) {
  // 2^64 is exact as a double while UINT64_MAX is not. Casting a double at or above it to uint64_t
  // would be undefined, hence the test before the cast.
  constexpr double kTwoPow64 = 18446744073709551616.0;
  if (!(total > 0.0)) return 0;
  if (total >= kTwoPow64) return UINT64_MAX;
  return static_cast<std::uint64_t>(total);
}

// Computes a * b + c, giving UINT64_MAX when either step overflows.
std::uint64_t saturating_mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return UINT64_MAX;
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(product, c, &sum)) return UINT64_MAX;
  return sum;
}

}  // namespace

base::Result<ReadableDuration> ReadableDuration::from_str(std::string_view text) {
  std::string_view rest = text::trim_white_space(text);
  if (!is_ascii(rest)) return duration_error(::fmt::format("unexpect ascii string: {}", rest));

  double total = 0.0;
  // One day plus one microsecond, so that the first part may use any unit.
  double previous_unit = kDayMicros + 1.0;
  // Blank text skips the loop and gives a duration of zero.
  while (!rest.empty()) {
    // The first unit letter ends the number. 'e' is not among them, so "1e3s" reads as 1000
    // seconds.
    const std::size_t at = rest.find_first_of("dhmsu");
    if (at == std::string_view::npos) return duration_error(std::string(kUnsupported));

    double unit = 0.0;
    std::size_t unit_len = 1;
    // Two-letter units are tried first, or "5ms" would be taken as 5 minutes followed by a stray
    // "s". substr stops at the end of the text, so a final "m" is fine.
    const std::string_view two = rest.substr(at, 2);
    if (two == "ms") {
      unit = kMilliMicros;
      unit_len = 2;
    } else if (two == "us") {
      unit = kMicroMicros;
      unit_len = 2;
    } else {
      switch (rest[at]) {
        case 'd': unit = kDayMicros; break;
        case 'h': unit = kHourMicros; break;
        case 'm': unit = kMinuteMicros; break;
        case 's': unit = kSecondMicros; break;
        default: return duration_error(std::string(kUnsupported));  // a lone 'u'
      }
    }
    // Units must strictly shrink, which refuses "1m1h" as well as a repeated unit such as "1s1s".
    if (!(unit < previous_unit)) {
      return duration_error("d, h, m, s, ms, us should occur in given order.");
    }
    // Trimming allows blanks around each number, as in "1h 30 m".
    const std::optional<double> number = parse_decimal(text::trim_white_space(rest.substr(0, at)));
    if (!number) return duration_error(std::string(kUnsupported));

    total += *number * unit;
    previous_unit = unit;
    rest = rest.substr(at + unit_len);
  }
  // Only the total is tested, so a negative part may follow a larger one: "1h-30m" gives 30
  // minutes.
  if (total < 0.0) return duration_error("duration should be positive.");

  // Fractions of a microsecond are cut off. "1m1.5s" gives 61,500,000, which splits into 61
  // seconds and 500,000 * 1000 nanoseconds; the remainder stays below 10^9 and fits 32 bits.
  const std::uint64_t micros = saturating_micros(total);
  return ReadableDuration(micros / kMicrosPerSecond,
                          static_cast<std::uint32_t>(micros % kMicrosPerSecond) * 1000);
}

std::uint64_t ReadableDuration::as_micros() const {
  return saturating_mul_add(secs_, kMicrosPerSecond, nanos_ / 1000);
}

std::uint64_t ReadableDuration::as_millis() const {
  return saturating_mul_add(secs_, 1000, nanos_ / 1'000'000);
}

std::chrono::nanoseconds ReadableDuration::as_nanos() const {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()) / kNanosPerSecond;
  const std::uint64_t total = saturating_mul_add(secs_, kNanosPerSecond, nanos_);
  // secs_ may be within its limit and still pass the maximum once nanos_ is added, so the total is
  // tested too.
  if (secs_ > kMaxSecs || total > static_cast<std::uint64_t>(std::numeric_limits<Rep>::max())) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(static_cast<Rep>(total));
}

}  // namespace vorn::system::readable
