// `DateTime`: the engine's instant, a signed count of nanoseconds since
// 1970-01-01T00:00:00Z, and the precisions a date column may be cut to.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace fulmex::schema {

// Resolution of date values in a fast-field column, in declaration order.
enum class DateTimePrecision : std::uint8_t { kSeconds, kMilliseconds, kMicroseconds, kNanoseconds };

class DateTime {
 public:
  constexpr DateTime() = default;

  // The micro- and second forms require a value whose nanosecond count fits
  // in an i64 (years 1677 to 2262).
  static constexpr DateTime from_timestamp_nanos(std::int64_t nanos) { return DateTime(nanos); }
  static constexpr DateTime from_timestamp_micros(std::int64_t micros) { return DateTime(micros * 1000); }
  static constexpr DateTime from_timestamp_secs(std::int64_t secs) {
    return DateTime(secs * 1'000'000'000);
  }

  constexpr std::int64_t into_timestamp_nanos() const { return nanos_; }

  // The instant cut to a multiple of the precision's unit, rounding toward
  // zero (integer division, then multiplication): -1.5 s at seconds is -1 s.
  DateTime truncate(DateTimePrecision precision) const;

  // RFC 3339 in UTC: "1970-01-01T00:00:01.5Z"; the fraction only when it is
  // not zero, without trailing zeros. Every i64 nanosecond count formats.
  std::string debug_string() const;

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  explicit constexpr DateTime(std::int64_t nanos) : nanos_(nanos) {}
  std::int64_t nanos_ = 0;
};

}  // namespace fulmex::schema
