/*
 * Turns packed column integers and separate date-time parts into the 64-bit `Time` word, and
 * prints and rounds intervals. A packed Date or DateTime goes from `from_packed_u64` straight to
 * `unchecked`, while a packed Timestamp is first moved from UTC to the configured offset and then
 * handed to `make`. `make` checks the parts, applying the SQL modes, and also ends in `unchecked`,
 * which lays out the bits. Zero dates pass through `handle_zero_date`, which may add a warning to
 * the caller's context, so the same input can give different results under different
 * configurations.
 */
#include "zedo_query_datatype/time.h"

#include <fmt/format.h>

#include "zedo_query_datatype/values.h"

namespace zedo_query_datatype {

namespace {

// The last second a signed 32-bit count from 1970 can hold, 2038-01-19 03:14:07 UTC. It is
// compared after the offset has been removed.
constexpr int64_t kMaxTimestampSeconds = 2'147'483'647;

// The text comes from the word, so fields are cut to their bit widths first: hour 24 still prints
// as 24, but month 16 prints as 00.
Error incorrect_datetime(const TimeParts& parts) {
  return Error::eval(fmt::format("Incorrect datetime value: '{}'", Time::unchecked(parts).to_string()),
                     kErrTruncatedWrongValue);
}

Error data_truncated() { return Error::eval("Data Truncated", kErrDataTruncated); }

bool all_zero(const TimeParts& p) {
  return (p.year | p.month | p.day | p.hour | p.minute | p.second | p.micro) == 0;
}

// Leaves year and microseconds unchecked. Month 0 or day 0 fails here, unlike in the DateTime path
// of `make`.
bool real_date_time(const TimeParts& p) {
  return p.month >= 1 && p.month <= 12 && p.day >= 1 && p.day <= days_in_month(p.year, p.month) &&
         p.hour <= 23 && p.minute <= 59 && p.second <= 59;
}

// Builds the low four bits of the word. A Timestamp with fsp 3 gives 3 << 1 | 1 = 7. Clamping to 6
// matters because 7 in the fsp bits would mark the value as a Date.
uint64_t type_bits(int8_t fsp, TimeType type) {
  if (type == TimeType::Date) return 7u << 1;
  uint64_t f = fsp < 0 ? 0 : fsp > 6 ? 6 : static_cast<uint64_t>(fsp);
  return f << 1 | (type == TimeType::Timestamp ? 1u : 0u);
}

// The parts of a date-time given as days since 1970-01-01 and seconds of the day.
void civil_from_days(int64_t z, TimeParts& p) {
  // Counts from 0000-03-01 instead, so that the leap day falls at the end of a counted year. Day 0
  // becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of the year, which
  // comes out as 1970-01-01.
  z += 719468;
  // Rounds down for negative counts, which keeps the day within the era in 0..146096 and the
  // unsigned arithmetic below valid.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  uint64_t doe = static_cast<uint64_t>(z - era * 146097);
  uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  uint64_t mp = (5 * doy + 2) / 153;
  p.day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  p.month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  p.year = static_cast<uint32_t>(y + (p.month <= 2 ? 1 : 0));
}

// The zero-date rule inside `make`: its zero outcome, the parts it keeps,
// or (any error) the datetime failure.
Result<std::optional<TimeParts>> zero_rule(EvalContext& ctx, const TimeParts& parts) {
  auto r = handle_zero_date(ctx, parts);
  // Replaces the rule's code 1265 with 1292, so callers of `make` see the datetime text instead of
  // "Data Truncated".
  if (!r.ok()) return incorrect_datetime(parts);
  return r;
}

}  // namespace

bool is_leap_year(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t days_in_month(uint32_t year, uint32_t month) {
  switch (month) {
    case 4: case 6: case 9: case 11: return 30;
    case 2: return is_leap_year(year) ? 29 : 28;
    default: return 31;
  }
}

// The inverse of `civil_from_days`, using the same March-based years. For 2024-03-01 the era is 5,
// the year of the era 24 and the day of the year 0, so 730485 + 8766 - 719468 = 19783.
int64_t days_from_civil(int64_t y, uint32_t m, uint32_t d) {
  y -= m <= 2 ? 1 : 0;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  uint64_t yoe = static_cast<uint64_t>(y - era * 400);
  uint64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

Result<TimeType> time_type_from(FieldTypeTp tp) {
  switch (tp) {
    case FieldTypeTp::Date: return TimeType::Date;
    case FieldTypeTp::DateTime:
    case FieldTypeTp::Unspecified: return TimeType::DateTime;
    case FieldTypeTp::Timestamp: return TimeType::Timestamp;
    default:
      return Error::located(fmt::format("Time does not support field type {}", field_type_name(tp)));
  }
}

// Each field is masked before shifting, so an oversized value loses its high bits instead of
// spilling into its neighbour.
Time Time::unchecked(const TimeParts& p) {
  uint64_t w = static_cast<uint64_t>(p.year & 0x3FFF) << 50 | static_cast<uint64_t>(p.month & 0xF) << 46 |
               static_cast<uint64_t>(p.day & 0x1F) << 41 | static_cast<uint64_t>(p.hour & 0x1F) << 36 |
               static_cast<uint64_t>(p.minute & 0x3F) << 30 | static_cast<uint64_t>(p.second & 0x3F) << 24 |
               static_cast<uint64_t>(p.micro & 0xFFFFF) << 4 | type_bits(p.fsp, p.type);
  return Time(w);
}

Time Time::with_fsp(uint8_t fsp) const {
  if (is_date()) return *this;
  // Clears bits 1 to 3 and keeps the Timestamp bit. The stored microseconds do not change, just
  // the number of digits printed.
  return Time((word_ & ~uint64_t{0xE}) | static_cast<uint64_t>(fsp > 6 ? 6 : fsp) << 1);
}

// Does not test whether the parts are zero; the caller decides when the rule applies. An empty
// result means a warning was recorded and the caller must supply the zero value itself.
Result<std::optional<TimeParts>> handle_zero_date(EvalContext& ctx, const TimeParts& parts) {
  const EvalConfig& cfg = ctx.config();
  if ((cfg.sql_mode & kModeNoZeroDate) == 0) return std::optional<TimeParts>(parts);
  if (cfg.strict() && (cfg.flag & kFlagIgnoreTruncate) == 0) return data_truncated();
  ctx.warn(data_truncated());
  return std::optional<TimeParts>();
}

Result<Time> Time::make(EvalContext& ctx, const TimeParts& given) {
  TimeParts p = given;
  if (p.fsp == -1) p.fsp = 0;
  if (p.fsp < 0 || p.fsp > 6) return incorrect_datetime(given);
  const EvalConfig& cfg = ctx.config();
  bool allow_invalid = (cfg.sql_mode & kModeAllowInvalidDates) != 0;
  // The zero value still carries the fsp and type bits, so a zero Date stays a Date. `p` is
  // captured by reference, after -1 has become 0.
  auto zero_of = [&p]() { return Time(type_bits(p.fsp, p.type)); };

  if (p.type == TimeType::Timestamp) {
    if (all_zero(p)) {
      VORN_ASSIGN_OR_RETURN(auto kept, zero_rule(ctx, p));
      return kept ? unchecked(*kept) : zero_of();
    }
    bool ok = real_date_time(p);
    if (ok) {
      // The parts are local time, so subtracting the offset gives the UTC second that the range
      // applies to. At an offset of +28800, 1970-01-01 08:00:00 gives 0 and passes.
      int64_t secs = days_from_civil(p.year, p.month, p.day) * 86400 + p.hour * 3600 + p.minute * 60 +
                     p.second - cfg.tz.offset_seconds;
      ok = secs >= 0 && secs <= kMaxTimestampSeconds;
    }
    if (!ok) {
      if (!allow_invalid) return incorrect_datetime(given);
      VORN_ASSIGN_OR_RETURN(auto kept, zero_rule(ctx, p));
      return kept ? unchecked(*kept) : zero_of();
    }
    return unchecked(p);
  }

  if (all_zero(p)) {
    VORN_ASSIGN_OR_RETURN(auto kept, zero_rule(ctx, p));
    return kept ? unchecked(*kept) : zero_of();
  }
  // Covers partly zero dates such as 2024-00-05. A date whose year, month and day are all 0 but
  // whose time is not skips this branch.
  if ((p.month == 0 || p.day == 0) && (p.year | p.month | p.day) != 0 &&
      (cfg.sql_mode & kModeNoZeroInDate) != 0) {
    if (cfg.strict() && (cfg.flag & kFlagIgnoreTruncate) == 0) return incorrect_datetime(given);
    ctx.warn(data_truncated());
    VORN_ASSIGN_OR_RETURN(auto kept, zero_rule(ctx, p));
    if (!kept) return zero_of();
    p = *kept;
  }
  bool ok = p.year <= 9999 && p.month <= 12 && p.day <= 31 && p.hour < 24 && p.minute < 60 &&
            p.second < 60 && p.micro < 1'000'000;
  // Allow-invalid mode accepts 2023-02-30 because the month's length is not consulted, though day
  // 31 remains the limit. Month 0 has no length to compare with.
  if (ok && !allow_invalid && p.month != 0) ok = p.day <= days_in_month(p.year, p.month);
  if (!ok) {
    if (!allow_invalid) return incorrect_datetime(given);
    VORN_ASSIGN_OR_RETURN(auto kept, zero_rule(ctx, p));
    return kept ? unchecked(*kept) : zero_of();
  }
  return unchecked(p);
}

Result<Time> Time::from_packed_u64(EvalContext& ctx, uint64_t packed, TimeType type, int8_t fsp) {
  if (fsp == -1) fsp = 0;
  if (fsp < 0 || fsp > 6) return Error::data_type(fmt::format("Invalid fsp {}", fsp));
  // Zero must branch off before the Timestamp check below, which would refuse month 0. Going
  // through `make` applies the zero-date rule to it for each type.
  if (packed == 0) {
    TimeParts zero;
    zero.fsp = fsp;
    zero.type = type;
    return make(ctx, zero);
  }
  // Year and month share one number: 2024-02 is stored as 2024 * 13 + 2 = 26314, and 26314 / 13
  // gives 2024 with remainder 2. Base 13 leaves room for month 0.
  uint64_t ym = packed >> 46;
  TimeParts p;
  p.year = static_cast<uint32_t>(ym / 13);
  p.month = static_cast<uint32_t>(ym % 13);
  p.day = static_cast<uint32_t>(packed >> 41 & 0x1F);
  p.hour = static_cast<uint32_t>(packed >> 36 & 0x1F);
  p.minute = static_cast<uint32_t>(packed >> 30 & 0x3F);
  p.second = static_cast<uint32_t>(packed >> 24 & 0x3F);
  uint32_t micro24 = static_cast<uint32_t>(packed & 0xFFFFFF);
  p.fsp = fsp;
  p.type = type;
  if (type != TimeType::Timestamp) {
    p.micro = micro24 & 0xFFFFF;
    return unchecked(p);
  }
  if (!real_date_time(p)) return data_truncated();
  // The 24-bit microsecond field can hold whole seconds; they carry into the
  // time of day and, past midnight, into the next day.
  int64_t day_secs = p.hour * 3600 + p.minute * 60 + p.second + micro24 / 1'000'000;
  int64_t days = days_from_civil(p.year, p.month, p.day);
  int64_t instant = days * 86400 + day_secs + ctx.config().tz.offset_seconds;
  // Rounds down so that an instant before 1970 lands on the earlier day: -1 gives day -1 and
  // second 86399.
  int64_t local_days = instant >= 0 ? instant / 86400 : (instant - 86399) / 86400;
  int64_t secs = instant - local_days * 86400;
  civil_from_days(local_days, p);
  p.hour = static_cast<uint32_t>(secs / 3600);
  p.minute = static_cast<uint32_t>(secs / 60 % 60);
  p.second = static_cast<uint32_t>(secs % 60);
  p.micro = micro24 % 1'000'000;
  // `make` takes the offset off again for its range check, so an instant pushed past the 2038
  // limit by the carry is refused there.
  return make(ctx, p);
}

std::string Time::to_string() const {
  std::string s;
  s.reserve(26);
  append_padded(s, year(), 4);
  s += '-';
  append_padded(s, month(), 2);
  s += '-';
  append_padded(s, day(), 2);
  if (is_date()) return s;
  s += ' ';
  append_padded(s, hour(), 2);
  s += ':';
  append_padded(s, minute(), 2);
  s += ':';
  append_padded(s, second(), 2);
  uint32_t fsp = fsp_bits();
  if (fsp > 0) {
    static constexpr uint32_t kDiv[7] = {1000000, 100000, 10000, 1000, 100, 10, 1};
    s += '.';
    // Cuts the microseconds down to fsp digits without rounding: 120000 at fsp 3 is 120000 / 1000
    // = 120. Index 7 is not reached, as Dates have already returned.
    append_padded(s, micro() / kDiv[fsp], static_cast<int>(fsp));
  }
  return s;
}

std::string Duration::format(std::string_view sep) const {
  // Negates in unsigned arithmetic, because the magnitude of INT64_MIN does not fit in an int64_t.
  uint64_t abs = nanos < 0 ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  uint64_t s = abs / 1'000'000'000;
  std::string out;
  if (nanos < 0) out += '-';
  append_padded(out, s / 3600, 2);
  out += sep;
  append_padded(out, s / 60 % 60, 2);
  out += sep;
  append_padded(out, s % 60, 2);
  if (fsp > 0) {
    uint8_t f = fsp > 9 ? 9 : fsp;
    uint64_t div = 1;
    for (int i = 0; i < 9 - f; ++i) div *= 10;
    out += '.';
    append_padded(out, abs % 1'000'000'000 / div, f);
  }
  return out;
}

Result<int64_t> checked_round(int64_t nanos, uint8_t fsp) {
  auto out_of_range = [](int64_t n) {
    return Error::eval(fmt::format("Truncated incorrect NANOS value: '{}'", n), kErrTruncatedWrongValue);
  };
  // Checking first also keeps the rounding step below far from overflow.
  if (nanos > kMaxDurationNanos || nanos < -kMaxDurationNanos) return out_of_range(nanos);
  int64_t unit = 1;
  for (int i = 0; i < 9 - (fsp > 6 ? 6 : fsp); ++i) unit *= 10;
  int64_t r = nanos % unit;
  int64_t out = nanos - r;
  // The remainder takes the sign of `nanos`, so `out` has been cut toward zero and a half or more
  // moves it one unit outward. For 1234567891 at fsp 6 the unit is 1000 and the remainder 891,
  // giving 1234568000.
  if ((r < 0 ? -r : r) >= unit / 2) out += nanos < 0 ? -unit : unit;
  if (out > kMaxDurationNanos || out < -kMaxDurationNanos) return out_of_range(out);
  return out;
}

}  // namespace zedo_query_datatype
