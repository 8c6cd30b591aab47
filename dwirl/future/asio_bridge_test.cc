#include "dwirl/future/asio_bridge.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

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
  boost::system::error_code ec = co_await asio_op<boost::system::error_code>(
      [&timer](auto handler) { timer.async_wait(std::move(handler)); });
  if (ec) co_return -1;
  int v = co_await await_asio(ex, []() -> asio::awaitable<int> { co_return 41; }());
  co_return v + 1;
}

Task<int> fails(asio::any_io_executor ex) {
  co_await await_asio(ex, []() -> asio::awaitable<void> {
    throw std::runtime_error("asio side failed");
    co_return;
  }());
  co_return 0;
}

struct BridgeTest : ::testing::Test {
  vorn::testing::TestRuntime rt{2};
  std::unique_ptr<pool::ThreadPool> pool =
      std::move(pool::Builder("bridge").max_thread_count(1).build_future_pool()).value();
};

TEST_F(BridgeTest, AsioAwaitsADwirlTaskThatAwaitsAsio) {
  auto handle = pool->spawn_joinable(sleeps_then_asks(rt.executor()));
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
      co_return e.what();
    }
    co_return "no failure";
  }(std::move(handle)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "asio side failed");
}

TEST_F(BridgeTest, ATaskDroppedUnfinishedFailsTheJoin) {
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

}  // namespace
}  // namespace dwirl::future
