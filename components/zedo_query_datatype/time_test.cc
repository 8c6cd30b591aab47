/*
 * Checks date-time decoding, validation under SQL modes, calendar arithmetic, and interval
 * rounding and printing. Packed inputs come from `pack_time` and go through the `packed` helper,
 * while the validation tests call `Time::make` with their own context so they can choose modes and
 * count warnings. The calendar helpers are compared with the standard library's chrono types, so
 * an error shared by both conversion directions would still show.
 */
#include "zedo_query_datatype/time.h"

#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "zedo_query_datatype/test_support.h"

namespace zedo_query_datatype {
namespace {

using testing::after_location;
using testing::pack_time;

// Each call gets a fresh default context, so no warning or mode carries over between cases.
// Warnings are lost with it; tests that count them must hold their own context. The Timestamp
// texts expected below rely on the default offset being zero.
Result<Time> packed(uint64_t p, TimeType t, int8_t fsp = 0) {
  EvalContext ctx;
  return Time::from_packed_u64(ctx, p, t, fsp);
}

// The cases follow the different routes through decoding. Packed 0 goes through `make`, and month
// 0 survives because a DateTime is moved unchecked. A Date drops its time and its fsp, and fsp -1
// acts as 0, which hides the 5 microseconds.
TEST(Time, FromPackedTexts) {
  struct Case {
    uint64_t packed;
    TimeType type;
    int8_t fsp;
    std::string text;
  } cases[] = {
      {0, TimeType::DateTime, 0, "0000-00-00 00:00:00"},
      {pack_time(2024, 0, 10, 0, 0, 0, 0), TimeType::DateTime, 0, "2024-00-10 00:00:00"},
      {pack_time(2024, 2, 29, 13, 5, 9, 0), TimeType::DateTime, 0, "2024-02-29 13:05:09"},
      {pack_time(2024, 2, 29, 13, 5, 9, 120000), TimeType::DateTime, 3, "2024-02-29 13:05:09.120"},
      {pack_time(2024, 2, 29, 13, 5, 9, 120000), TimeType::Date, 3, "2024-02-29"},
      {pack_time(2024, 2, 29, 13, 5, 9, 5), TimeType::DateTime, -1, "2024-02-29 13:05:09"},
      {pack_time(2038, 1, 19, 3, 14, 7, 0), TimeType::Timestamp, 0, "2038-01-19 03:14:07"},
      // Whole seconds in the 24-bit microsecond field carry past midnight.
      {pack_time(2023, 12, 31, 23, 59, 59, 1'250'000), TimeType::Timestamp, 6,
       "2024-01-01 00:00:00.250000"},
  };
  for (const auto& c : cases) {
    auto t = packed(c.packed, c.type, c.fsp);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->to_string(), c.text);
  }
  // Bit 0 marks a Timestamp and does not show in the text, so it is checked on the word.
  EXPECT_EQ(packed(pack_time(2038, 1, 19, 3, 14, 7, 0), TimeType::Timestamp)->word() & 1, 1u);
}

TEST(Time, FromPackedFailures) {
  // One second past the 32-bit limit. The date itself is real, so it passes the first check and is
  // refused by the range check in `make`, which gives 1292 and the full text.
  auto late = packed(pack_time(2038, 1, 19, 3, 14, 8, 0), TimeType::Timestamp);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "evaluation failed: Incorrect datetime value: '2038-01-19 03:14:08'");
  EXPECT_EQ(late.error().code(), 1292);
  // Day 0 fails before `make` is reached, hence the different code, 1265, and no date in the
  // message.
  auto day0 = packed(pack_time(2024, 2, 0, 1, 0, 0, 0), TimeType::Timestamp);
  ASSERT_FALSE(day0.ok());
  EXPECT_EQ(day0.error().message(), "evaluation failed: Data Truncated");
  EXPECT_EQ(day0.error().code(), 1265);
  // An fsp of 7 would collide with the Date mark in the word, so it must be refused and not
  // stored.
  auto fsp7 = packed(pack_time(2024, 2, 1, 0, 0, 0, 0), TimeType::DateTime, 7);
  ASSERT_FALSE(fsp7.ok());
  EXPECT_EQ(fsp7.error().message(), "invalid data type: Invalid fsp 7");
  EXPECT_EQ(after_location(time_type_from(FieldTypeTp::Long).error()), "Time does not support field type Long");
  EXPECT_EQ(*time_type_from(FieldTypeTp::Unspecified), TimeType::DateTime);
}

TEST(Time, MakeChecksParts) {
  EvalContext ctx;
  // The initializers are positional: year, month, day, hour, minute, second, microsecond, fsp,
  // type.
  auto bad_day = Time::make(ctx, TimeParts{2023, 2, 29, 0, 0, 0, 0, 0, TimeType::DateTime});
  ASSERT_FALSE(bad_day.ok());
  EXPECT_EQ(bad_day.error().message(), "evaluation failed: Incorrect datetime value: '2023-02-29 00:00:00'");
  EXPECT_TRUE(Time::make(ctx, TimeParts{2024, 2, 29, 0, 0, 0, 0, 0, TimeType::DateTime}).ok());
  // Hour 24 fits its five bits, and 1000000 on the next line fits its twenty, so masking alone
  // would let both through; the explicit limits in `make` must catch them.
  EXPECT_FALSE(Time::make(ctx, TimeParts{2024, 1, 1, 24, 0, 0, 0, 0, TimeType::DateTime}).ok());
  EXPECT_FALSE(Time::make(ctx, TimeParts{2024, 1, 1, 0, 0, 0, 1'000'000, 0, TimeType::DateTime}).ok());
  EXPECT_FALSE(Time::make(ctx, TimeParts{2024, 1, 1, 0, 0, 0, 0, 7, TimeType::DateTime}).ok());
  // Month or day 0 is kept without the no-zero-in-date mode.
  EXPECT_EQ(Time::make(ctx, TimeParts{2024, 0, 0, 0, 0, 0, 0, 0, TimeType::Date})->to_string(), "2024-00-00");
  // The context is shared by all the calls above, so this also shows that the refused parts
  // returned errors without leaving warnings.
  EXPECT_EQ(ctx.warning_count(), 0u);
  // A Timestamp before 1970 is out of range.
  EXPECT_FALSE(Time::make(ctx, TimeParts{1969, 12, 31, 23, 59, 59, 0, 0, TimeType::Timestamp}).ok());
}

TEST(Time, ZeroDateRuleUnderSqlModes) {
  auto cfg = std::make_shared<EvalConfig>();
  cfg->sql_mode = kModeNoZeroDate;
  EvalContext lenient(cfg);
  auto zero = Time::make(lenient, TimeParts{0, 0, 0, 0, 0, 0, 0, 0, TimeType::DateTime});
  ASSERT_TRUE(zero.ok());
  // The zero outcome prints the same as parts kept unchanged, so the warning count below is what
  // proves the rule ran.
  EXPECT_EQ(zero->to_string(), "0000-00-00 00:00:00");
  EXPECT_EQ(lenient.warning_count(), 1u);

  auto strict_cfg = std::make_shared<EvalConfig>();
  strict_cfg->sql_mode = kModeNoZeroDate | kModeStrictAllTables;
  EvalContext strict(strict_cfg);
  auto refused = Time::make(strict, TimeParts{0, 0, 0, 0, 0, 0, 0, 0, TimeType::DateTime});
  ASSERT_FALSE(refused.ok());
  // The same refusal has two codes: `make` turns the rule's 1265 into 1292, while calling the rule
  // directly shows the 1265.
  EXPECT_EQ(refused.error().code(), 1292);
  EXPECT_EQ(handle_zero_date(strict, TimeParts{}).error().code(), 1265);

  // Here the year and day are set and just the month is 0, so the no-zero-in-date mode applies,
  // not the no-zero-date one. Strict mode turns it into an error.
  auto in_date = std::make_shared<EvalConfig>();
  in_date->sql_mode = kModeNoZeroInDate | kModeStrictTransTables;
  EvalContext zero_in_date(in_date);
  EXPECT_FALSE(Time::make(zero_in_date, TimeParts{2024, 0, 5, 0, 0, 0, 0, 0, TimeType::Date}).ok());
}

TEST(Time, CalendarAgreesWithChrono) {
  using namespace std::chrono;
  // Steps of 7 still reach every position in the 400-year leap cycle, since 7 and 400 share no
  // factor and the loop takes 1429 samples.
  for (int y = 0; y <= 9999; y += 7) {
    for (unsigned m = 1; m <= 12; ++m) {
      year_month_day_last last{year{y} / month{m} / std::chrono::last};
      ASSERT_EQ(days_in_month(static_cast<uint32_t>(y), m), static_cast<unsigned>(last.day())) << y << "-" << m;
      sys_days sd = year{y} / month{m} / day{1};
      ASSERT_EQ(days_from_civil(y, m, 1), sd.time_since_epoch().count()) << y << "-" << m;
    }
    ASSERT_EQ(is_leap_year(static_cast<uint32_t>(y)), year{y}.is_leap());
  }
  // The day after every last day of the month, through a Timestamp carry.
  std::mt19937 rng(36);
  // The generator's seed is fixed, so a failure repeats on the next run.
  for (int i = 0; i < 500; ++i) {
    int y = 1970 + static_cast<int>(rng() % 68);
    unsigned m = 1 + rng() % 12;
    unsigned d = days_in_month(static_cast<uint32_t>(y), m);
    // The 1000000 microseconds are one whole second. Added to 23:59:59 it makes 86400 seconds,
    // which must roll over the day, and in December the year too.
    auto t = packed(pack_time(y, m, d, 23, 59, 59, 1'000'000), TimeType::Timestamp);
    year_month_day next{sys_days{year{y} / month{m} / day{d}} + days{1}};
    // The years drawn are 1970 to 2037, so December 2037 is the one month whose next day reaches
    // 2038.
    if (int(next.year()) >= 2038) continue;
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->year(), static_cast<uint32_t>(int(next.year())));
    EXPECT_EQ(t->month(), unsigned(next.month()));
    EXPECT_EQ(t->day(), unsigned(next.day()));
  }
}

// The two negative cases sit on either side of the tie: exactly half a second moves out to -1
// second, and one nanosecond less goes to 0.
TEST(Duration, CheckedRoundHalfAwayFromZero) {
  struct Case {
    int64_t in;
    uint8_t fsp;
    int64_t out;
  } cases[] = {
      {1'500'000, 0, 0},
      {500'000'000, 0, 1'000'000'000},
      {-500'000'000, 0, -1'000'000'000},
      {-499'999'999, 0, 0},
      {1'234'567'891, 6, 1'234'568'000},
      {kMaxDurationNanos, 6, kMaxDurationNanos},
  };
  for (const auto& c : cases) EXPECT_EQ(*checked_round(c.in, c.fsp), c.out) << c.in;
  // Rounding to microseconds would bring this value back to the limit, so the error shows that the
  // input is tested before it is rounded.
  auto over = checked_round(3'020'399'000'000'001, 6);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "evaluation failed: Truncated incorrect NANOS value: '3020399000000001'");
  EXPECT_EQ(over.error().code(), 1292);
  EXPECT_FALSE(checked_round(INT64_MIN, 0).ok());
}

TEST(Duration, Texts) {
  EXPECT_EQ((Duration{0, 0}.to_string()), "00:00:00");
  // 3723 seconds are 1 hour, 2 minutes and 3 seconds. The sign is printed once, in front, and the
  // fields use the magnitude.
  EXPECT_EQ((Duration{-(3723 * 1'000'000'000LL + 500'000'000), 6}.to_string()), "-01:02:03.500000");
  EXPECT_EQ((Duration{kMaxDurationNanos, 0}.to_string()), "838:59:59");
  // The fraction is cut, not rounded.
  EXPECT_EQ((Duration{1'999'999'999, 2}.format(":")), "00:00:01.99");
  // The separator replaces the colons; at fsp 0 no fraction follows, so the dots here all separate
  // fields.
  EXPECT_EQ((Duration{61'000'000'000, 0}.format(".")), "00.01.01");
}

}  // namespace
}  // namespace zedo_query_datatype
