#include "worker/stoppable_tasks.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "testing/runtime/eventually.h"
#include "testing/runtime/test_runtime.h"
#include "vorn_system/async/channel.h"
#include "vorn_system/async/task.h"

namespace vorn::worker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vorn::testing::eventually;

// Waits for an abort, then cleans up deaf to further aborts (a short real
// sleep, then a mark), as an aborted compaction removes what it stored.
asio::awaitable<void> cleans_up_when_aborted(std::shared_ptr<std::atomic<int>> cleaned) {
  try {
    co_await system::async::steady_clock().sleep(1h);
  } catch (...) {
  }
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await system::async::steady_clock().sleep(30ms);
  ++*cleaned;
}

// Deaf to aborts: ends only when `release` gets a value.
asio::awaitable<void> deaf(system::async::Receiver<bool> release) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  (void)co_await release.recv();
}

// The stop aborts every task, those added after it too, and waits for their
// cleanups to end; a task that does not end holds the wait only for its
// limit, and is counted.
TEST(StoppableTasksTest, AbortedTasksCleanUpBeforeTheWaitEndsAndOneThatDoesNotEndIsCountedAtTheLimit) {
  vorn::testing::TestRuntime rt(2);
  StoppableTasks tasks;
  auto cleaned = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 3; ++i) tasks.add(system::async::spawn(rt.executor(), cleans_up_when_aborted(cleaned)));
  EXPECT_EQ(tasks.size(), 3u);
  tasks.abort_all();
  tasks.add(system::async::spawn(rt.executor(), cleans_up_when_aborted(cleaned)));  // after the stop began
  auto left = rt.run(tasks.wait_for_ends(system::async::steady_clock(), 60s), std::chrono::seconds(120));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0u);
  EXPECT_EQ(cleaned->load(), 4) << "the wait ended before every cleanup";

  auto [tx, rx] = system::async::channel<bool>(1);
  tasks.add(system::async::spawn(rt.executor(), deaf(std::move(rx))));
  tasks.abort_all();
  system::async::ManualClock clock;
  left = rt.run(tasks.wait_for_ends(clock, 2s), std::chrono::seconds(120));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 1u);
  EXPECT_GE(clock.elapsed_since(system::async::MonoTime() + 1h), 2s);
  EXPECT_TRUE(tx.try_send(true).ok());
  EXPECT_TRUE(eventually([&] { return tasks.size() == 0; }));
}

}  // namespace
}  // namespace vorn::worker
