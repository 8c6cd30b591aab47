#include "vorn_common/s3/blocking.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "testing/runtime/test_runtime.h"

namespace vorn::common::s3 {
namespace {

// Counts live copies, so a copy destroyed twice shows as a negative count.
struct Tally {
  static inline std::atomic<int> live{0};
  static inline std::atomic<int> lowest{0};
  Tally() { ++live; }
  Tally(const Tally&) { ++live; }
  Tally(Tally&&) noexcept { ++live; }
  ~Tally() {
    int now = --live;
    int low = lowest.load();
    while (now < low && !lowest.compare_exchange_weak(low, now)) {
    }
  }
};

// A closure that owns what it uses: a string, a shared pointer and a counted
// member. Each must be destroyed exactly once, after the job ran; the job's
// own wrapper used to be a closure temporary inside a co_await, which g++ 12
// destroyed twice (a double free).
TEST(RunBlocking, AnOwningClosureIsDestroyedOnce) {
  boost::asio::thread_pool pool(2);
  vorn::testing::TestRuntime runtime(1);
  auto shared = std::make_shared<int>(7);
  for (int round = 0; round < 50; ++round) {
    auto got = runtime.run([](boost::asio::any_io_executor pool, std::shared_ptr<int> shared)
                               -> boost::asio::awaitable<std::string> {
      std::string text(64, 'x');
      // Named: written inside the co_await, g++ 12 would destroy the closure
      // temporary twice itself, whatever run_blocking does.
      auto job = [text = std::move(text), shared, tally = Tally()] {
        return text + std::to_string(*shared);
      };
      std::string got = co_await run_blocking(pool, std::move(job));
      co_return got;
    }(pool.get_executor(), shared));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::string(64, 'x') + "7");
  }
  pool.join();
  EXPECT_EQ(Tally::live.load(), 0);
  EXPECT_EQ(Tally::lowest.load(), 0) << "a closure copy was destroyed twice";
  EXPECT_EQ(shared.use_count(), 1);
}

// A caller cancelled while its function runs on the pool: the function runs
// to its end, and the caller ends with the aborted-wait error. The cancel
// used to reach the pool's coroutine, whose last hop then threw on the pool
// thread and ended the process.
TEST(RunBlocking, ACancelWhileTheFunctionRunsEndsTheCallerNotTheProcess) {
  boost::asio::thread_pool pool(2);
  vorn::testing::TestRuntime runtime(2);
  for (int round = 0; round < 5; ++round) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto body = [](boost::asio::any_io_executor pool, std::shared_ptr<std::atomic<bool>> started,
                   std::shared_ptr<std::atomic<bool>> release,
                   std::shared_ptr<std::atomic<bool>> ran) -> boost::asio::awaitable<std::string> {
      auto job = [started, release, ran] {
        *started = true;
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *ran = true;
        return 5;
      };
      try {
        int v = co_await run_blocking(pool, std::move(job));
        // The cancel is seen at the next wait.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(boost::asio::use_awaitable);
        co_return "not cancelled, v=" + std::to_string(v);
      } catch (const boost::system::system_error& e) {
        co_return e.code() == boost::asio::error::operation_aborted ? "aborted" : e.what();
      }
    };
    boost::asio::cancellation_signal signal;
    std::future<std::string> done = runtime.spawn(body(pool.get_executor(), started, release, ran), signal);
    for (int i = 0; i < 20'000 && !*started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(*started) << "the pool did not start the function within 20 s";
    runtime.cancel(signal);
    // Give the cancel time to travel before the function returns (without
    // it the fault this guards against cannot show; the test holds either way).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    *release = true;
    auto got = vorn::testing::TestRuntime::wait(std::move(done), std::chrono::seconds(20));
    ASSERT_TRUE(got.has_value()) << "the caller did not end";
    EXPECT_EQ(*got, "aborted");
    EXPECT_TRUE(*ran);
  }
  pool.join();
}

}  // namespace
}  // namespace vorn::common::s3
