// The database's date-and-time value (`Time`, for Date, DateTime and
// Timestamp columns) and its time interval (`Duration`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zedo_query_datatype/error.h"
#include "zedo_query_datatype/eval_context.h"
#include "zedo_query_datatype/field_type.h"

namespace zedo_query_datatype {

enum class TimeType : uint8_t { Date = 0, DateTime = 1, Timestamp = 2 };

// Date, DateTime (and Unspecified) and Timestamp; located "Time does not
// support field type {name}" for the rest.
Result<TimeType> time_type_from(FieldTypeTp tp);

// The input of `Time::make`; fsp -1 means unspecified.
struct TimeParts {
  uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
  int8_t fsp = 0;
  TimeType type = TimeType::DateTime;
};

// One 64-bit word, most significant first: year 14 bits, month 4, day 5,
// hour 5, minute 6, second 6, microsecond 20, fsp 3 (7 marks a Date), and
// bit 0 set for a Timestamp. It is also the 8-byte value of JSON times.
class Time {
 public:
  Time() = default;
  explicit Time(uint64_t word) : word_(word) {}

  // A date-and-time column's packed value (year*13+month in bits 46..63,
  // then day, hour, minute, second, microsecond in 24 bits). Date and
  // DateTime move over unchecked; a Timestamp is UTC and must be a real
  // date-time ("Data Truncated", 1265). fsp outside -1..6: "Invalid fsp {}".
  static Result<Time> from_packed_u64(EvalContext& ctx, uint64_t packed, TimeType type, int8_t fsp);
  // Checks the parts and builds the word; the database's `Time::new`.
  // Failure: "Incorrect datetime value: '{text}'" (1292), the text being
  // the unchecked word's.
  static Result<Time> make(EvalContext& ctx, const TimeParts& parts);
  // The word built from the parts without any check (fields cut to width).
  static Time unchecked(const TimeParts& parts);

  uint64_t word() const { return word_; }
  uint32_t year() const { return static_cast<uint32_t>(word_ >> 50); }
  uint32_t month() const { return static_cast<uint32_t>(word_ >> 46 & 0xF); }
  uint32_t day() const { return static_cast<uint32_t>(word_ >> 41 & 0x1F); }
  uint32_t hour() const { return static_cast<uint32_t>(word_ >> 36 & 0x1F); }
  uint32_t minute() const { return static_cast<uint32_t>(word_ >> 30 & 0x3F); }
  uint32_t second() const { return static_cast<uint32_t>(word_ >> 24 & 0x3F); }
  uint32_t micro() const { return static_cast<uint32_t>(word_ >> 4 & 0xFFFFF); }
  // The fsp bits: 0..6, or 7 for a Date.
  uint32_t fsp_bits() const { return static_cast<uint32_t>(word_ >> 1 & 0x7); }
  bool is_date() const { return fsp_bits() == 7; }
  // The same word with fsp bits set to `fsp` (0..6), Dates left alone.
  Time with_fsp(uint8_t fsp) const;

  // "YYYY-MM-DD", then for non-dates " hh:mm:ss" and, when fsp > 0, "." and
  // fsp digits of the microseconds.
  std::string to_string() const;

 private:
  uint64_t word_ = 0;
};

// The zero-date rule: the parts unchanged, or nothing for the zero outcome,
// or "Data Truncated" (1265) under no-zero-date in strict mode.
Result<std::optional<TimeParts>> handle_zero_date(EvalContext& ctx, const TimeParts& parts);

// Calendar helpers (proleptic Gregorian).
bool is_leap_year(uint32_t year);
uint32_t days_in_month(uint32_t year, uint32_t month);  // month 1..12
// Days from 1970-01-01 to the date (negative before it).
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day);

inline constexpr int64_t kMaxDurationNanos = 3'020'399'000'000'000;  // 838:59:59

struct Duration {
  int64_t nanos = 0;
  uint8_t fsp = 0;
  // "-" when negative, hours (at least 2 digits), sep, minutes, sep,
  // seconds, and for fsp > 0 "." and fsp truncated fraction digits.
  std::string format(std::string_view sep) const;
  std::string to_string() const { return format(":"); }
};

// Rounds `nanos` half away from zero to `fsp` (0..6) digits; outside
// ±838:59:59, before or after rounding: "Truncated incorrect NANOS value: '{n}'".
Result<int64_t> checked_round(int64_t nanos, uint8_t fsp);

}  // namespace zedo_query_datatype
