#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "quaro_util/sys/thread.h"
#include "quaro_util/timer/global_timer.h"
#include "quaro_util/timer/ratchet_clock.h"
#include "quaro_util/timer/timer.h"

namespace quaro_util::timer {
namespace {

using namespace std::chrono_literals;

// A steady-clock stand-in that tests move by hand, also backwards.
struct FakeClock {
  MonoInstant t = MonoInstant() + 1000s + 250us;  // base with a sub-ms part
  ClockSource source() {
    return [this] { return t; };
  }
};

TEST(RatchetClock, NeverBackwardWholeMilliseconds) {
  FakeClock fake;
  MonoInstant base = fake.t;
  RatchetClock clock(fake.source());
  EXPECT_EQ(clock.now(), base);  // first reading: highest is 0
  struct Step {
    std::chrono::nanoseconds move;
    std::chrono::milliseconds want;  // reading - base
  } steps[] = {
      {999us, 0ms},      // still inside the first millisecond
      {10ms, 10ms},      // 10.999 ms -> 10 ms, base keeps its sub-ms part
      {-8ms, 10ms},      // clock stepped back: stays put
      {-20ms, 10ms},     // behind base: counts as 0, still 10 ms
      {+28ms, 10ms},     // back to 10.999 ms
      {+1ms, 11ms},      // 11.999 ms: passes the highest value again
  };
  for (const auto& s : steps) {
    fake.t += s.move;
    EXPECT_EQ(clock.now() - base, s.want);
  }
}

TEST(TimerCore, DeadlinesRoundUpReadingsDown) {
  FakeClock fake;
  auto clock = std::make_shared<RatchetClock>(fake.source());
  TimerCore core(clock);
  MonoInstant start = core.start();
  EXPECT_EQ(core.deadline_tick(start - 5ms), 0u);
  EXPECT_EQ(core.deadline_tick(start + 1ns), 1u);
  EXPECT_EQ(core.deadline_tick(start + 2ms), 2u);
  EXPECT_EQ(core.reading_tick(start + 1999us), 1u);

  Delay past = core.add(start - 1s);
  Delay inside = core.add(start + 300us);  // inside the current millisecond
  Delay later = core.add(start + 5ms);
  EXPECT_EQ(core.turn(), 1u);  // the past deadline completes at the next turn
  EXPECT_TRUE(past.is_fired());
  EXPECT_FALSE(inside.is_fired());

  fake.t += 800us;  // 0.8 ms after start: still millisecond 0
  EXPECT_EQ(core.turn(), 0u);
  fake.t += 200us;  // reaches 1 ms after start
  EXPECT_EQ(core.turn(), 1u);
  EXPECT_TRUE(inside.is_fired());

  fake.t += 3999us;  // 4.999 ms: reads as 4, deadline is 5
  EXPECT_EQ(core.turn(), 0u);
  EXPECT_FALSE(later.is_fired());
  fake.t += 1us;
  EXPECT_EQ(core.turn(), 1u);
}

TEST(TimerCore, SteppedBackClockNeverFiresEarly) {
  FakeClock fake;
  auto clock = std::make_shared<RatchetClock>(fake.source());
  TimerCore core(clock);
  fake.t += 10ms;
  EXPECT_EQ(core.turn(), 0u);  // the ratchet now holds 10 ms
  Delay d = core.add(core.start() + 12ms);
  fake.t -= 50ms;
  EXPECT_EQ(core.turn(), 0u);
  fake.t += 51ms;  // 11 ms: still before the deadline
  EXPECT_EQ(core.turn(), 0u);
  fake.t += 1ms;
  EXPECT_EQ(core.turn(), 1u);
  EXPECT_TRUE(d.is_fired());
}

TEST(TimerCore, WakerRunsOnceAndNotAfterCancel) {
  FakeClock fake;
  TimerCore core(std::make_shared<RatchetClock>(fake.source()));
  int woken = 0;
  Delay a = core.add(core.start() + 1ms);
  a.on_fire([&] { ++woken; });
  Delay b = core.add(core.start() + 1ms);
  b.on_fire([&] { woken += 100; });
  b.cancel();
  Delay thrower = core.add(core.start() + 1ms);
  thrower.on_fire([] { throw std::runtime_error("waker failed"); });
  fake.t += 2ms;
  EXPECT_EQ(core.turn(), 2u);  // a throwing waker does not stop the turn
  EXPECT_EQ(core.turn(), 0u);
  EXPECT_EQ(woken, 1);
  a.on_fire([&] { woken += 10; });  // already fired: runs at once
  EXPECT_EQ(woken, 11);

  {
    Delay dropped = core.add(core.start() + 3ms);
    dropped.on_fire([&] { woken += 1000; });
    Delay copy = dropped;  // copies share the registration
  }  // last copy released: cancelled
  fake.t += 5ms;
  EXPECT_EQ(core.turn(), 0u);
  EXPECT_EQ(woken, 11);
}

TEST(GlobalTimer, StartsOneThreadNamedByTagRuleAndNeverFiresEarly) {
  const TimerHandle* seen[2] = {nullptr, nullptr};
  {
    std::thread t1([&] { seen[0] = &global_timer_handle(); });
    std::thread t2([&] { seen[1] = &global_timer_handle(); });
    t1.join();
    t2.join();
  }
  EXPECT_EQ(seen[0], seen[1]);
  int timers = 0;
  for (const auto& [tid, name] : sys::thread::Facility::thread_name_map_snapshot()) {
    if (name.starts_with("timer")) {
      ++timers;
      EXPECT_EQ(name, "timer");  // the first users have no tag
    }
  }
  EXPECT_EQ(timers, 1);

  for (auto span : {0ms, 3ms, 20ms}) {
    MonoInstant deadline = std::chrono::steady_clock::now() + span;
    auto d = global_timer_handle().delay(deadline);
    ASSERT_TRUE(d.ok());
    auto fired_at = std::make_shared<std::promise<MonoInstant>>();
    auto when = fired_at->get_future();
    d->on_fire([fired_at] { fired_at->set_value(std::chrono::steady_clock::now()); });
    ASSERT_EQ(when.wait_for(5s), std::future_status::ready);
    EXPECT_GE(when.get(), deadline) << span.count();
    EXPECT_TRUE(d->wait_for(0ms));
  }

  MonoInstant first = std::chrono::steady_clock::now();
  Interval iv(global_timer_handle(), first, 2ms);
  for (int i = 0; i < 3; ++i) {
    auto d = iv.next();
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d->wait_for(5s));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - first, 4ms);  // ticks at +0, +2, +4
}

}  // namespace
}  // namespace quaro_util::timer
