// Executor order, errors and thread names.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fulmex/src/search/executor.h"

namespace fulmex::search {
namespace {

// Gives the single-thread form and a 3-thread pool, so that one test body covers both paths
// through map.
std::vector<Executor> both_forms() {
  std::vector<Executor> out = {Executor::single_thread()};
  auto pool = Executor::multi_thread(3, "test-exec-");
  EXPECT_TRUE(pool.ok());
  out.push_back(std::move(pool).value());
  return out;
}

TEST(Executor, MapGivesResultsInArgumentOrder) {
  std::vector<int> args;
  for (int i = 0; i < 50; ++i) args.push_back(i);
  for (const Executor& ex : both_forms()) {
    auto r = ex.map([](const int& i) -> Result<std::string> { return std::to_string(i * i); }, args);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), args.size());
    // With 3 threads the 50 results can arrive in any order, so comparing by index checks that map
    // puts them back. The streamed flag prints 1 when the pool form failed.
    for (int i = 0; i < 50; ++i) EXPECT_EQ((*r)[i], std::to_string(i * i)) << ex.is_multi_thread();
    // An empty list must not hang the pool form: its running count starts at 0, so the wait ends
    // at once without a job.
    auto empty = ex.map([](const int&) -> Result<int> { return 1; }, std::vector<int>{});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
  }
}

TEST(Executor, FailuresAndThrowingCalls) {
  const std::vector<int> args = {0, 1, 2, 3};
  struct Case {
    const char* name;
    bool multi;
    std::string error;
    int calls;  // calls made; -1: all
  };
  // Argument 1 fails. The single thread has then called for 0 and 1 and stops at 2 calls; the pool
  // looks at results only after all 4 calls have ended. One failing argument keeps the pool's
  // error the same whatever the arrival order.
  const std::vector<Case> cases = {
      {"single stops at the first failure", false, "Internal error: 'failed 1'", 2},
      {"pool runs every call", true, "Internal error: 'failed 1'", 4},
  };
  for (const Case& c : cases) {
    Executor ex = c.multi ? Executor::multi_thread(2, "test-exec-").value() : Executor::single_thread();
    // Atomic because pool threads count at the same time.
    std::atomic<int> calls = 0;
    auto r = ex.map(
        [&](const int& i) -> Result<int> {
          ++calls;
          if (i == 1) return FulmexError::internal_error("failed 1");
          return i;
        },
        args);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_EQ(calls.load(), c.calls) << c.name;

    // An exception never leaves map; it becomes the mapped-execution error.
    auto t = ex.map(
        [](const int& i) -> Result<int> {
          // On the pool this call leaves no result, so 3 of 4 places are filled and the count
          // check gives the error.
          if (i == 2) throw std::runtime_error("boom");
          return i;
        },
        args);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().to_string(), "Internal error: 'One of the mapped execution failed.'") << c.name;
  }
}

TEST(Executor, PoolThreadsAreNamedByPrefixAndIndex) {
  auto ex = Executor::multi_thread(2, "fulmex-warm-");
  ASSERT_TRUE(ex.ok());
  EXPECT_EQ(ex->num_threads(), 2u);
  std::vector<int> args(64, 0);
  std::mutex mu;
  std::set<std::string> names;
  auto r = ex->map(
      [&](const int&) -> Result<void> {
        // The function runs on two threads at once and std::set has no locking of its own.
        std::lock_guard lock(mu);
        names.insert(common::WorkerPool::current_thread_name());
        return {};
      },
      args);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 64u);
  // One fast thread may take all 64 jobs, so the test accepts either name and does not demand
  // both.
  for (const std::string& n : names) EXPECT_TRUE(n == "fulmex-warm-0" || n == "fulmex-warm-1") << n;

  auto zero = Executor::multi_thread(0, "x-");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().kind(), FulmexError::Kind::kSystemError);
}

}  // namespace
}  // namespace fulmex::search
