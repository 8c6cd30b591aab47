#include "vorn_common/s3/blocking.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "testing/runtime/test_runtime.h"
#include "vorn_system/async/blocking_pool.h"

namespace vorn::common::s3 {
namespace {

using base::Result;

std::shared_ptr<system::async::BlockingPool> start_pool(size_t threads) {
  auto p = system::async::BlockingPool::start(threads, "run-blocking-test");
  EXPECT_TRUE(p.ok());
  return p.ok() ? std::shared_ptr<system::async::BlockingPool>(std::move(*p)) : nullptr;
}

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
  auto pool = start_pool(2);
  vorn::testing::TestRuntime runtime(1);
  auto shared = std::make_shared<int>(7);
  for (int round = 0; round < 50; ++round) {
    auto got = runtime.run([](std::shared_ptr<system::async::BlockingRunner> pool, std::shared_ptr<int> shared)
                               -> boost::asio::awaitable<std::string> {
      std::string text(64, 'x');
      // Named: written inside the co_await, g++ 12 would destroy the closure
      // temporary twice itself, whatever run_blocking does.
      auto job = [text = std::move(text), shared, tally = Tally()]() -> Result<std::string> {
        return text + std::to_string(*shared);
      };
      Result<std::string> got = co_await run_blocking(pool, std::move(job));
      co_return got.ok() ? *got : got.error().to_string();
    }(pool, shared));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::string(64, 'x') + "7");
  }
  pool->close();
  EXPECT_EQ(Tally::live.load(), 0);
  EXPECT_EQ(Tally::lowest.load(), 0) << "a closure copy was destroyed twice";
  EXPECT_EQ(shared.use_count(), 1);
}

// A caller cancelled while its function runs on the pool: the function runs
// to its end, and the caller ends with the aborted-wait error. The cancel
// used to reach the pool's coroutine, whose last hop then threw on the pool
// thread and ended the process.
TEST(RunBlocking, ACancelWhileTheFunctionRunsEndsTheCallerNotTheProcess) {
  auto pool = start_pool(2);
  vorn::testing::TestRuntime runtime(2);
  for (int round = 0; round < 5; ++round) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto body = [](std::shared_ptr<system::async::BlockingRunner> pool, std::shared_ptr<std::atomic<bool>> started,
                   std::shared_ptr<std::atomic<bool>> release,
                   std::shared_ptr<std::atomic<bool>> ran) -> boost::asio::awaitable<std::string> {
      auto job = [started, release, ran]() -> Result<int> {
        *started = true;
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *ran = true;
        return 5;
      };
      try {
        Result<int> v = co_await run_blocking(pool, std::move(job));
        // The cancel is seen at the next wait.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(boost::asio::use_awaitable);
        co_return "not cancelled, v=" + (v.ok() ? std::to_string(*v) : v.error().to_string());
      } catch (const boost::system::system_error& e) {
        co_return e.code() == boost::asio::error::operation_aborted ? "aborted" : e.what();
      }
    };
    boost::asio::cancellation_signal signal;
    std::future<std::string> done = runtime.spawn(body(pool, started, release, ran), signal);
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
  pool->close();
}

// Jobs handed to it are kept until `drop_all` drops them, as a closing
// pool drops what is still queued.
class HeldJobs final : public system::async::BlockingRunner {
 public:
  void post(Job job) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  size_t held() {
    std::lock_guard lock(mu_);
    return jobs_.size();
  }
  void drop_all() {
    std::vector<Job> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job(false);
  }

 private:
  std::mutex mu_;
  std::vector<Job> jobs_;
};

// The process's end closes the pool while jobs may still be queued, and a
// task that runs on afterwards may queue more: each caller resumes at once
// with a kCancelled error instead of waiting for a thread that is gone, and
// no job runs.
TEST(RunBlocking, AJobDroppedUnstartedOrHandedToAClosedPoolEndsItsCallerWithAnError) {
  vorn::testing::TestRuntime runtime(1);
  std::atomic<int> ran{0};
  auto body = [](std::shared_ptr<system::async::BlockingRunner> pool,
                 std::atomic<int>& ran) -> boost::asio::awaitable<base::Status> {
    auto job = [&ran]() -> base::Status {
      ++ran;
      return base::ok_status();
    };
    co_return co_await run_blocking(pool, std::move(job));
  };
  std::vector<base::Status> ends;

  auto held = std::make_shared<HeldJobs>();
  boost::asio::cancellation_signal unused;
  std::future<base::Status> queued = runtime.spawn(body(held, ran), unused);
  for (int i = 0; i < 20'000 && held->held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(held->held(), 1u) << "the job was not queued within 20 s";
  held->drop_all();
  auto dropped = vorn::testing::TestRuntime::wait(std::move(queued), std::chrono::seconds(20));
  ASSERT_TRUE(dropped.has_value()) << "the caller of a dropped job did not resume";
  ends.push_back(*dropped);

  auto pool = start_pool(1);
  pool->close();
  auto later = runtime.run(body(pool, ran));
  ASSERT_TRUE(later.has_value()) << "the caller of a job after the close did not resume";
  ends.push_back(*later);

  for (const base::Status& s : ends) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), base::ErrorKind::kCancelled);
    EXPECT_NE(s.error().to_string().find("blocking pool has closed"), std::string::npos) << s.error().to_string();
  }
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace vorn::common::s3
