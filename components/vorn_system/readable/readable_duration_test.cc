/*
 * Pins down how duration texts turn into seconds and nanoseconds, which message a refused text
 * yields, and how the accessors behave at the edges of their ranges. The two parsing tests are
 * tables run through `ReadableDuration::from_str`, and a row's outcome is asserted before its
 * value or error is read. The last test builds its spans directly, so it does not depend on the
 * parser.
 */
#include "vorn_system/readable/readable_duration.h"

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace vorn::system::readable {
namespace {

TEST(ReadableDuration, ParsesPartsInDecreasingUnitOrder) {
  struct Case {
    std::string in;
    std::uint64_t secs;
    std::uint32_t nanos;
  };
  // `nanos` holds only the part below one second: "1d2h3m4s5ms6us" is 86,400 + 7,200 + 180 + 4 =
  // 93,784 s, plus 5 ms and 6 us, which make 5,006,000 ns.
  const Case cases[] = {
      {"", 0, 0},
      {"  \t", 0, 0},
      {"3s", 3, 0},
      {"1h30m", 5400, 0},
      {"1h 30m", 5400, 0},
      {"1d", 86400, 0},
      {"100ms", 0, 100'000'000},
      {"3us", 0, 3000},
      {"1.5us", 0, 1000},  // truncated to whole microseconds
      {"1.5h", 5400, 0},
      {"1e3ms", 1, 0},
      {".5s", 0, 500'000'000},
      {"+2s", 2, 0},
      {"1m-1s", 59, 0},  // a negative part is fine while the total is not
      {"-0s", 0, 0},
      {"1d2h3m4s5ms6us", 93784, 5'006'000},
      {" 2 h 1 s ", 7201, 0},
      {"\xE3\x80\x80" "3s" "\xC2\xA0", 3, 0},
      // Saturates at 2^64 - 1 microseconds.
      {"1e400d", 18'446'744'073'709, 551'615'000},
  };
  for (const Case& c : cases) {
    const auto r = ReadableDuration::from_str(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->secs(), c.secs) << c.in;
    EXPECT_EQ(r->subsec_nanos(), c.nanos) << c.in;
  }
}

TEST(ReadableDuration, ReportsTheFirstFailingStep) {
  const std::string kUnsupported = "valid duration, only d, h, m, s, ms, us are supported.";
  const std::string kOrder = "d, h, m, s, ms, us should occur in given order.";
  const std::string kPositive = "duration should be positive.";
  struct Case {
    std::string in;
    std::string message;
  };
  // The sign is judged on the sum, not on each part: "1m-1s" passes in the test above, while
  // "1m-61s" fails here because 60 - 61 is below zero.
  const Case cases[] = {
      {"30m1h", kOrder},
      {"1s1s", kOrder},
      {"1ms1s", kOrder},
      {"1us1ms", kOrder},
      {"1s1x5h", kOrder},  // the order check runs before the number is read
      {"1h30", kUnsupported},
      {"5x", kUnsupported},
      {"5u", kUnsupported},
      {"5 u s", kUnsupported},
      {"s", kUnsupported},
      {"1x5s", kUnsupported},
      {"1.2.3s", kUnsupported},
      {"1e s", kUnsupported},
      {"infs", kUnsupported},
      {"-1s", kPositive},
      {"1m-61s", kPositive},
      {"1\xC3\xA9s", "unexpect ascii string: 1\xC3\xA9s"},
      {"  \xC3\xA9 1s\t", "unexpect ascii string: \xC3\xA9 1s"},  // stripped, not quoted
  };
  for (const Case& c : cases) {
    const auto r = ReadableDuration::from_str(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.message) << c.in;
  }
}

TEST(ReadableDuration, AccessorsSaturateInsteadOfWrapping) {
  // The whole-unit accessors drop the remainder instead of rounding: as_micros loses the last 789
  // ns, and as_millis loses 456,789 ns.
  const ReadableDuration d(90, 123'456'789);
  EXPECT_EQ(d.as_micros(), 90'123'456u);
  EXPECT_EQ(d.as_millis(), 90'123u);
  EXPECT_EQ(d.as_nanos(), std::chrono::nanoseconds(90'123'456'789));
  EXPECT_DOUBLE_EQ(d.as_secs_f64(), 90.123456789);

  // Multiplying this many seconds by even 1,000 overflows 64 bits, so all three conversions have
  // to clamp.
  const ReadableDuration huge(UINT64_MAX, 999'999'999);
  EXPECT_EQ(huge.as_micros(), UINT64_MAX);
  EXPECT_EQ(huge.as_millis(), UINT64_MAX);
  EXPECT_EQ(huge.as_nanos(), std::chrono::nanoseconds::max());
  // Just past what nanoseconds can hold: 9,223,372,036 s + 0.854775808 s.
  EXPECT_EQ(ReadableDuration(9'223'372'036, 854'775'808).as_nanos(), std::chrono::nanoseconds::max());
  // 9,223,372,036 s and 854,775,807 ns add up to exactly 2^63 - 1 ns, the largest count that needs
  // no clamping.
  EXPECT_EQ(ReadableDuration(9'223'372'036, 854'775'807).as_nanos().count(), INT64_MAX);

  EXPECT_EQ(ReadableDuration::from_millis(1500), ReadableDuration(1, 500'000'000));
  EXPECT_EQ(ReadableDuration::from_micros(2'000'003), ReadableDuration(2, 3000));
}

}  // namespace
}  // namespace vorn::system::readable
