#include <gtest/gtest.h>

#include <cerrno>
#include <deque>

#include "vorn_system/process/cpu_time.h"

namespace vorn::system::process {
namespace {

rusage usage(long user_s, long user_us, long sys_s, long sys_us) {
  rusage u{};
  u.ru_utime.tv_sec = user_s;
  u.ru_utime.tv_usec = user_us;
  u.ru_stime.tv_sec = sys_s;
  u.ru_stime.tv_usec = sys_us;
  return u;
}

// Scripted readings: each call takes the next one.
struct Script {
  std::deque<std::pair<int, rusage>> usages;
  std::deque<TimeParts> clocks;
  ProcessStatSources sources() {
    return {[this](rusage& u) {
              auto [err, v] = usages.front();
              usages.pop_front();
              u = v;
              return err;
            },
            [this] {
              TimeParts t = clocks.front();
              clocks.pop_front();
              return t;
            }};
  }
};

TEST(CpuTime, MicrosecondsCarryIntoSeconds) {
  TimeParts t = cpu_time_of(usage(1, 700'000, 2, 600'000));
  EXPECT_EQ(t.seconds, 4);
  EXPECT_EQ(t.nanos, 300'000'000u);
  t = cpu_time_of(usage(0, 999'999, 0, 1));
  EXPECT_EQ(t.seconds, 1);
  EXPECT_EQ(t.nanos, 0u);
}

TEST(CpuTime, UsageSequence) {
  Script s;
  // construction: clock 10 s, usage 1 s
  s.clocks = {{10, 0}, {11, 0}, {11, 0}, {13, 0}, {12, 0}};
  s.usages = {{0, usage(1, 0, 0, 0)},
              {0, usage(2, 500'000, 1, 0)},  // 2.5 CPU s over 1 wall s
              {0, usage(5, 0, 0, 0)},        // no wall time: 0.0, baselines still move
              {EIO, usage(0, 0, 0, 0)},      // failure moves nothing
              {0, usage(7, 0, 0, 0)},        // 2 CPU s over 2 wall s since the last success
              {0, usage(6, 0, 0, 0)}};       // clock and CPU both behind: 0.0
  ProcessStat stat(s.sources());
  struct Step {
    bool ok;
    double value;
  } steps[] = {{true, 2.5}, {true, 0.0}, {false, 0}, {true, 1.0}, {true, 0.0}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto r = stat.cpu_usage();
    ASSERT_EQ(r.ok(), steps[i].ok) << i;
    if (r.ok()) {
      EXPECT_DOUBLE_EQ(*r, steps[i].value) << i;
    } else {
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kIo);
    }
  }
}

TEST(CpuTime, RealProcessGivesFiniteNonNegative) {
  ProcessStat stat;
  auto r = stat.cpu_usage();
  ASSERT_TRUE(r.ok());
  EXPECT_GE(*r, 0.0);
}

}  // namespace
}  // namespace vorn::system::process
