/*
 * Drives the bridge in both directions and checks that values, exceptions and dropped tasks arrive
 * on the other side. The first tests spawn a dwirl task on a pool and join it from an Asio
 * coroutine, while the task itself waits on Asio work. The later ones await a future straight from
 * a coroutine, where wakes from other threads or from inside a poll must lead to exactly one
 * further poll at a time.
 */
#include "dwirl/future/asio_bridge.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "dwirl/future/oneshot.h"
#include "dwirl/future/task.h"
#include "dwirl/pool/builder.h"
#include "testing/runtime/test_runtime.h"

namespace dwirl::future {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A dwirl task that waits on an Asio timer, then on an Asio coroutine.
Task<int> sleeps_then_asks(asio::any_io_executor ex) {
  asio::steady_timer timer(ex, 5ms);
  // The initiation runs at the first poll, while this coroutine is suspended here, so the captured
  // reference to `timer` stays valid. With a single argument type the output is the error code
  // itself, not a tuple.
  boost::system::error_code ec = co_await asio_op<boost::system::error_code>(
      [&timer](auto handler) { timer.async_wait(std::move(handler)); });
  if (ec) co_return -1;
  int v = co_await await_asio(ex, []() -> asio::awaitable<int> { co_return 41; }());
  co_return v + 1;
}

Task<int> fails(asio::any_io_executor ex) {
  co_await await_asio(ex, []() -> asio::awaitable<void> {
    throw std::runtime_error("asio side failed");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would happen in the
    // call itself and never pass through the completion handler.
    co_return;
  }());
  co_return 0;
}

struct BridgeTest : ::testing::Test {
  vorn::testing::TestRuntime rt{2};
  // Declared after `rt`, so the pool is destroyed first, while the executor that its joins post to
  // still exists.
  std::unique_ptr<pool::ThreadPool> pool =
      std::move(pool::Builder("bridge").max_thread_count(1).build_future_pool()).value();
};

TEST_F(BridgeTest, AsioAwaitsADwirlTaskThatAwaitsAsio) {
  auto handle = pool->spawn_joinable(sleeps_then_asks(rt.executor()));
  // The handle is passed as a parameter because parameters move into the coroutine frame; a
  // capture would stay in the lambda object.
  auto got = rt.run([](JoinHandle<int> h) -> asio::awaitable<int> {
    co_return co_await h.async_join(asio::use_awaitable);
  }(std::move(handle)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 42);
}

TEST_F(BridgeTest, FailuresCrossBothWays) {
  auto handle = pool->spawn_joinable(fails(rt.executor()));
  auto got = rt.run([](JoinHandle<int> h) -> asio::awaitable<std::string> {
    try {
      co_await h.async_join(asio::use_awaitable);
    } catch (const std::runtime_error& e) {
      // TaskDropped is a runtime_error too, so the text is what tells the task's own failure from
      // a dropped task.
      co_return e.what();
    }
    co_return "no failure";
  }(std::move(handle)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "asio side failed");
}

TEST_F(BridgeTest, ATaskDroppedUnfinishedFailsTheJoin) {
  // Moving `job` into `gone` leaves its state pointer null, so only the destructor of `gone`
  // finishes the join. That happens before anyone waits, and the error is stored until async_join
  // asks for it.
  auto [job, handle] = make_joinable(sleeps_then_asks(rt.executor()));
  { auto gone = std::move(job); }
  auto got = rt.run([](JoinHandle<int> h) -> asio::awaitable<bool> {
    try {
      co_await h.async_join(asio::use_awaitable);
    } catch (const TaskDropped&) {
      co_return true;
    }
    co_return false;
  }(std::move(handle)));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
}

// ---- a dwirl future awaited straight from an Asio coroutine ----------------

Task<int> waits_for(OneshotReceiver<int> rx) {
  // An empty optional means the sender went away without a value.
  std::optional<int> v = co_await std::move(rx);
  co_return v ? *v : -1;
}

Task<void> fails_void() {
  throw std::runtime_error("dwirl side failed");
  co_return;
}

TEST_F(BridgeTest, AsioAwaitsADwirlTaskWithoutAPool) {
  auto got = rt.run([](asio::any_io_executor ex) -> asio::awaitable<int> {
    co_return co_await await_future(sleeps_then_asks(ex));
  }(rt.executor()));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 42);
}

TEST_F(BridgeTest, AWakeFromAnotherThreadRepollsOnTheExecutor) {
  // 64 coroutines each wait for a value that a plain thread sends later, so
  // every poll after the first comes from a wake on a foreign thread.
  constexpr int kN = 64;
  std::vector<OneshotSender<int>> senders;
  std::vector<OneshotReceiver<int>> receivers;
  for (int i = 0; i < kN; ++i) {
    auto [tx, rx] = oneshot<int>();
    senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  // The pause gives the coroutines time to poll once and leave their wakers behind. `senders` is
  // captured by reference, so the thread must be joined before the vector goes.
  std::thread sender([&senders] {
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < kN; ++i) std::move(senders[i]).send(i);
  });
  auto got = rt.run([](std::vector<OneshotReceiver<int>> rxs) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // The counters are shared because the detached coroutines may outlive this one if the loop
    // below gives up.
    auto sum = std::make_shared<std::atomic<int>>(0);
    auto left = std::make_shared<std::atomic<int>>(static_cast<int>(rxs.size()));
    for (auto& rx : rxs) {
      asio::co_spawn(ex, [](OneshotReceiver<int> r, std::shared_ptr<std::atomic<int>> s,
                            std::shared_ptr<std::atomic<int>> l) -> asio::awaitable<void> {
        *s += co_await await_future(waits_for(std::move(r)));
        // Counted down after the addition, so once `left` reads 0 every value is already in `sum`.
        --*l;
      }(std::move(rx), sum, left), asio::detached);
    }
    // Polled on a timer of its own: the callers end on other threads.
    asio::steady_timer tick(ex);
    // The bound turns a lost wake into a wrong sum instead of a test that hangs.
    for (int i = 0; i < 10000 && left->load() > 0; ++i) {
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return sum->load();
  }(std::move(receivers)));
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kN * (kN - 1) / 2);
}

TEST_F(BridgeTest, AnExceptionOfTheAwaitedFutureReachesTheCoroutine) {
  auto got = rt.run([]() -> asio::awaitable<std::string> {
    try {
      co_await await_future(fails_void());
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no failure";
  }());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "dwirl side failed");
}

// Wakes itself in the middle of every poll and lingers there, so a wake that
// started a second poll at once would overlap the first on another thread.
struct SelfWaking {
  // Shared, so the test can still read the counts after the future has moved into the coroutine.
  std::shared_ptr<std::atomic<bool>> in_poll = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> overlaps = std::make_shared<std::atomic<int>>(0);
  int polls = 0;
  Poll<int> poll(Context& cx) {
    if (in_poll->exchange(true)) ++*overlaps;
    // The poll is still running, so this wake may only mark it notified; the next poll is posted
    // once this one returns pending. The sleep after it widens the window for an overlap.
    cx.waker().wake_by_ref();
    std::this_thread::sleep_for(200us);
    in_poll->store(false);
    // Nothing else wakes this future, so reaching 200 proves that no wake made during a poll was
    // lost.
    if (++polls == 200) return Poll<int>::ready(polls);
    return Pending;
  }
};

TEST(BridgeOnManyThreads, PollsOfOneFutureNeverOverlap) {
  vorn::testing::TestRuntime four{4};
  SelfWaking f;
  auto overlaps = f.overlaps;
  auto got = four.run([](SelfWaking fut) -> asio::awaitable<int> { co_return co_await await_future(std::move(fut)); }(
      std::move(f)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 200);
  EXPECT_EQ(overlaps->load(), 0);
}

}  // namespace
}  // namespace dwirl::future
