/*
 * Cuts instants to a coarser unit and formats them as UTC text. Formatting splits the signed
 * nanosecond count by floor division into days, second of day and fraction, then turns the days
 * into a calendar date. Truncation rounds toward zero instead, so the two differ before 1970.
 */
#include "fulmex/src/schema/date_time.h"

#include <fmt/format.h>

namespace fulmex::schema {

namespace {

std::int64_t unit_nanos(DateTimePrecision precision) {
  switch (precision) {
    case DateTimePrecision::kSeconds: return 1'000'000'000;
    case DateTimePrecision::kMilliseconds: return 1'000'000;
    case DateTimePrecision::kMicroseconds: return 1'000;
    case DateTimePrecision::kNanoseconds: return 1;
  }
  return 1;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's
// algorithm: eras of 400 years starting in March, so leap days fall last).
CivilDate civil_from_days(std::int64_t days) {
  // Moves day 0 to 0000-03-01: 1970-01-01 becomes 719468, which is day 135080 of era 4.
  days += 719468;
  // Subtracting 146096 makes the division floor for negative days, so doe stays in 0..146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

DateTime DateTime::truncate(DateTimePrecision precision) const {
  const std::int64_t unit = unit_nanos(precision);
  // The product lies between zero and nanos_, so it cannot overflow.
  return DateTime((nanos_ / unit) * unit);
}

std::string DateTime::debug_string() const {
  constexpr std::int64_t kNanosPerSec = 1'000'000'000;
  constexpr std::int64_t kSecsPerDay = 86'400;
  // Floor division, so instants before 1970 land on the earlier second.
  std::int64_t secs = nanos_ / kNanosPerSec;
  std::int64_t frac = nanos_ % kNanosPerSec;
  // -1.5 s splits into -1 and -500000000, corrected to -2 and 500000000; the day step below then
  // gives second 86398 of day -1, 1969-12-31T23:59:58.5Z.
  if (frac < 0) {
    frac += kNanosPerSec;
    secs -= 1;
  }
  std::int64_t days = secs / kSecsPerDay;
  std::int64_t sod = secs % kSecsPerDay;
  if (sod < 0) {
    sod += kSecsPerDay;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month,
                                date.day, sod / 3600, (sod / 60) % 60, sod % 60);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    // frac is not zero here, so at least one digit stays.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

}  // namespace fulmex::schema
