#include "vorn_system/async/select.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "testing/runtime/test_runtime.h"
#include "vorn_system/async/clock.h"
#include "vorn_system/async/task.h"

namespace vorn::system::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What one select gave, as a short word for comparisons.
template <typename T>
std::string word(const Selected<T>& s) {
  if (s.index() == 0) return "entry " + std::to_string(std::get<0>(s));
  return s.index() == 1 ? "tick" : "closed";
}

TEST(SelectTest, EntriesWinWhenBothAreReadyAndClosedComesAfterTheDrain) {
  ManualClock clock;
  Ticker ticker(clock, 3s);  // its first tick is due now
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(1).ok());
  ASSERT_TRUE(tx.try_send(2).ok());

  std::vector<std::string> seen;
  asio::io_context io;
  spawn(io.get_executor(), [](Receiver<int>& rx, Ticker& t, Sender<int>& tx,
                              std::vector<std::string>& seen) -> asio::awaitable<void> {
    seen.push_back(word(co_await select_entry_or_tick(rx, t)));
    seen.push_back(word(co_await select_entry_or_tick(rx, t)));
    seen.push_back(word(co_await select_entry_or_tick(rx, t)));
    // Nothing queued and no tick due: the wait lasts until the next tick.
    seen.push_back(word(co_await select_entry_or_tick(rx, t)));
    { auto gone = std::move(tx); }
    seen.push_back(word(co_await select_entry_or_tick(rx, t)));
  }(rx, ticker, tx, seen));
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"entry 1", "entry 2", "tick", "tick", "closed"}));
  EXPECT_EQ(clock.sleeps(), (std::vector<Span>{3s}));
}

// A producer feeding a full channel against a 1 ms ticker: every entry
// arrives, in order, and the ticker still fires whenever the queue runs dry.
TEST(SelectTest, StressEveryEntryArrivesInOrderWhileTicksFire) {
  constexpr uint64_t kEntries = 100000;
  testing::TestRuntime rt(2);
  auto [tx, rx] = channel<uint64_t>(100);
  spawn(rt.executor(), [](Sender<uint64_t> tx) -> asio::awaitable<void> {
    for (uint64_t i = 0; i < kEntries; ++i) {
      (void)co_await tx.send(i);
      // Pauses now and then, so that ticks come due while entries still flow.
      if (i % 10000 == 9999) co_await steady_clock().sleep(3ms);
    }
  }(std::move(tx)));

  struct Counts {
    uint64_t entries = 0;
    uint64_t ticks = 0;
    bool in_order = true;
  };
  auto counts = rt.run(
      [](Receiver<uint64_t>& rx) -> asio::awaitable<Counts> {
        Counts c;
        Ticker ticker(steady_clock(), 1ms);
        for (;;) {
          auto s = co_await select_entry_or_tick(rx, ticker);
          if (s.index() == 2) break;
          if (s.index() == 1) {
            ++c.ticks;
            continue;
          }
          if (std::get<0>(s) != c.entries) c.in_order = false;
          ++c.entries;
        }
        co_return c;
      }(rx),
      60s);
  ASSERT_TRUE(counts.has_value()) << "the stream did not end in time";
  EXPECT_EQ(counts->entries, kEntries);
  EXPECT_TRUE(counts->in_order);
  EXPECT_GE(counts->ticks, 10u);
}

// A task aborted while it waits in a select ends as aborted, again and again,
// and the process lives on: the abort reaches the readiness race through
// co_spawn, whose own end must not throw it a second time where nothing
// catches it.
TEST(SelectTest, AnAbortedWaitEndsTheTaskAsAborted) {
  testing::TestRuntime rt(2);
  for (int round = 0; round < 20; ++round) {
    auto [tx, rx] = channel<int>(4);
    Ticker ticker(steady_clock(), 1h);
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    JoinHandle<void> task = spawn(rt.executor(), [](Receiver<int>& rx, Ticker& t,
                                                    std::shared_ptr<std::atomic<bool>> waiting) -> asio::awaitable<void> {
      (void)co_await select_entry_or_tick(rx, t);  // the first tick is due at once
      *waiting = true;
      (void)co_await select_entry_or_tick(rx, t);
    }(rx, ticker, waiting));
    for (int i = 0; i < 20'000 && !*waiting; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(*waiting);
    task.abort();
    auto ended = rt.run([](JoinHandle<void>& h) -> asio::awaitable<std::string> {
      auto r = co_await h.join();
      co_return r.ok() ? "returned" : r.error().to_string();
    }(task));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, "task " + std::to_string(task.id()) + " was cancelled") << "round " << round;
  }
}

}  // namespace
}  // namespace vorn::system::async
