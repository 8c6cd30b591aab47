/*
 * Checks the ticker's deadlines and the clocks under it on manual time, where a sleep is recorded
 * and moves the clock on instead of waiting. Coroutines are spawned on a local io_context and make
 * no progress until the test runs it, so expectations on recorded sleeps come after that run.
 */
#include "vorn_system/async/ticker.h"

#include <chrono>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vorn_system/async/clock.h"
#include "vorn_system/async/task.h"

namespace vorn::system::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void run_until_done(asio::io_context& io) {
  // Without the restart, run() would return at once on a context that had already run out of work.
  io.restart();
  io.run();
}

TEST(TickerTest, FirstTickAtOnceAndMissedTicksBackToBack) {
  ManualClock clock;
  Ticker ticker(clock, 3s);
  EXPECT_TRUE(ticker.try_tick());
  EXPECT_FALSE(ticker.try_tick());

  // Busy for three and a half periods: three ticks are owed and come at
  // once, one after another.
  clock.advance(10500ms);
  int burst = 0;
  while (ticker.try_tick()) ++burst;
  // At 10.5 s the deadlines 3, 6 and 9 s have passed; 12 s has not.
  EXPECT_EQ(burst, 3);
  // The next deadline still lies on the original grid (t0 + 12 s), not at
  // "now + period".
  EXPECT_EQ(clock.elapsed_since(ticker.deadline() - 12s), 10500ms);
}

TEST(TickerTest, TickSleepsOnlyUntilTheNextGridPoint) {
  ManualClock clock;
  Ticker ticker(clock, 3s);
  asio::io_context io;
  // References go in as parameters, not captures: the closure is gone before the coroutine first
  // runs.
  spawn(io.get_executor(), [](Ticker& t, ManualClock& c) -> asio::awaitable<void> {
    co_await t.tick();  // due at once: no sleep
    c.advance(1s);      // one second of work
    co_await t.tick();
    co_await t.tick();
  }(ticker, clock));
  run_until_done(io);
  // Work ends at 1 s, so the 3 s deadline is 2 s away; the one at 6 s is then a full period off.
  EXPECT_EQ(clock.sleeps(), (std::vector<Span>{2s, 3s}));
}

asio::awaitable<void> back_off(Clock& clock) {
  Span pause = 1s;
  for (int attempt = 0; attempt < 4; ++attempt) {
    co_await clock.sleep(pause);
    pause *= 2;
  }
}

TEST(ManualClockTest, RecordsRequestedSleepsWithoutWaiting) {
  ManualClock clock;
  const MonoTime start = clock.now();
  asio::io_context io;
  auto h = spawn(io.get_executor(), back_off(clock));
  const auto wall = std::chrono::steady_clock::now();
  run_until_done(io);
  EXPECT_TRUE(h.is_finished());
  EXPECT_LT(std::chrono::steady_clock::now() - wall, 5s);
  EXPECT_EQ(clock.sleeps(), (std::vector<Span>{1s, 2s, 4s, 8s}));
  EXPECT_EQ(clock.elapsed_since(start), 15s);
}

TEST(ManualClockTest, ASleepIsStillAnAbortPoint) {
  ManualClock clock;
  asio::io_context io;
  auto h = spawn(io.get_executor(), [](Clock& c) -> asio::awaitable<void> {
    for (;;) co_await c.sleep(1s);
  }(clock));
  // The loop never ends by itself, so this first run needs a time limit.
  io.run_for(std::chrono::milliseconds(20));
  // This only posts the cancellation; the next run delivers it.
  h.abort();
  run_until_done(io);
  EXPECT_TRUE(h.is_finished());
  EXPECT_FALSE(clock.sleeps().empty());
}

TEST(SteadyClockTest, ElapsedNeverNegative) {
  Clock& clock = steady_clock();
  EXPECT_EQ(clock.elapsed_since(clock.now() + 1h), Span::zero());
}

}  // namespace
}  // namespace vorn::system::async
