// `ReadableDuration`: a time span that the configuration writes as a readable
// text of number-and-unit parts ("3s", "1h30m", "100ms", "1.5h").
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace vorn::system::readable {

class ReadableDuration {
 public:
  static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

  constexpr ReadableDuration() = default;
  // Precondition: nanos < 1,000,000,000.
  constexpr ReadableDuration(std::uint64_t secs, std::uint32_t nanos) : secs_(secs), nanos_(nanos) {}

  static constexpr ReadableDuration from_secs(std::uint64_t s) { return ReadableDuration(s, 0); }
  static constexpr ReadableDuration from_millis(std::uint64_t ms) {
    return ReadableDuration(ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000);
  }
  static constexpr ReadableDuration from_micros(std::uint64_t us) {
    return ReadableDuration(us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000) * 1000);
  }

  // Parses a readable duration: parts "<number><unit>" with units d, h, m, s,
  // ms, us, each at most once and in that order; numbers may carry a sign, a
  // fraction and an exponent, and blanks may stand between parts. Surrounding
  // white space is ignored; a text that is empty after that is a zero span.
  // The sum, in microseconds, must not be negative and is truncated toward
  // zero (saturating). On failure the error (kind kInvalidInput) carries the
  // message only.
  static base::Result<ReadableDuration> from_str(std::string_view text);

  constexpr std::uint64_t secs() const { return secs_; }
  constexpr std::uint32_t subsec_nanos() const { return nanos_; }

  // The span in whole microseconds / milliseconds, saturating at UINT64_MAX.
  std::uint64_t as_micros() const;
  std::uint64_t as_millis() const;
  // The span as a chrono duration, saturating at its maximum (about 292 years).
  std::chrono::nanoseconds as_nanos() const;
  double as_secs_f64() const { return static_cast<double>(secs_) + nanos_ / 1e9; }

  friend constexpr auto operator<=>(const ReadableDuration&, const ReadableDuration&) = default;

 private:
  std::uint64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace vorn::system::readable
