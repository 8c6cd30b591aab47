#include "vorn_common/s3/blocking.h"

#include <atomic>
#include <memory>
#include <string>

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

}  // namespace
}  // namespace vorn::common::s3
