#include "testing/threads/thread_names.h"

#include <pthread.h>

#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

// Threads that name themselves and run until the object releases and joins
// them, as a component's named workers would.
class NamedThreads {
 public:
  explicit NamedThreads(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      threads_.emplace_back([this, name] {
        ::pthread_setname_np(::pthread_self(), name.c_str());
        release_.wait();
      });
    }
  }
  ~NamedThreads() { join(); }
  NamedThreads(const NamedThreads&) = delete;
  NamedThreads& operator=(const NamedThreads&) = delete;

  void join() {
    if (threads_.empty()) return;
    release_.count_down();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::latch release_{1};
  std::vector<std::thread> threads_;
};

TEST(ThreadNamesTest, CountsRunningThreadsByNameAndPrefixAndWaitsForJoinedOnesToLeave) {
  NamedThreads threads({"tnames-0", "tnames-1", "tnames-1", "tnames-15-bytes"});
  ASSERT_TRUE(wait_threads_with_prefix("tnames-", 4));
  EXPECT_EQ(thread_names("tnames-"),
            (std::vector<std::string>{"tnames-0", "tnames-1", "tnames-1", "tnames-15-bytes"}));
  EXPECT_EQ(threads_named("tnames-1"), 2u);
  EXPECT_EQ(threads_named("tnames-15-bytes"), 1u);
  EXPECT_EQ(threads_named("tnames-"), 0u);  // a name is matched whole
  EXPECT_GE(thread_names().size(), 5u);     // and the test's own thread

  threads.join();
  EXPECT_TRUE(wait_threads_named("tnames-1", 0));
  EXPECT_TRUE(wait_threads_with_prefix("tnames-", 0));
  EXPECT_TRUE(thread_names("tnames-").empty());
}

TEST(ThreadNamesTest, AFailedWaitSaysWhatItSaw) {
  NamedThreads threads({"tnames-seen"});
  ASSERT_TRUE(wait_threads_named("tnames-seen", 1));
  // Counts that are never reached; the short bound only shortens the test.
  struct Case {
    ::testing::AssertionResult result;
    std::string says;
  };
  const Case cases[] = {
      {wait_threads_named("tnames-seen", 2, 50ms), "after 50 ms 1 thread(s) named \"tnames-seen\", wanted 2"},
      {wait_threads_with_prefix("tnames-", 0, 50ms), "after 50 ms 1 thread(s) with prefix \"tnames-\", wanted 0"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.result);
    EXPECT_NE(std::string(c.result.message()).find(c.says), std::string::npos) << c.result.message();
    EXPECT_NE(std::string(c.result.message()).find("threads now: "), std::string::npos) << c.result.message();
    EXPECT_NE(std::string(c.result.message()).find("tnames-seen"), std::string::npos) << c.result.message();
  }
}

// A snapshot counts threads by id: one that ends after the snapshot, even
// while it is still listed, is no thread started since.
TEST(ThreadSnapshotTest, CountsAndWaitsForTheThreadsStartedSinceIt) {
  std::optional<NamedThreads> old(std::vector<std::string>{"tnames-old"});
  ASSERT_TRUE(wait_threads_named("tnames-old", 1));
  const ThreadSnapshot snapshot;
  EXPECT_EQ(snapshot.started_since(), 0u);
  old.reset();

  std::optional<NamedThreads> fresh(std::vector<std::string>{"tnames-new", "tnames-new"});
  EXPECT_EQ(snapshot.started_since(), 2u);
  ASSERT_TRUE(wait_threads_named("tnames-new", 2));
  const auto left = snapshot.wait_started_since_gone(50ms);
  EXPECT_FALSE(left);
  EXPECT_NE(std::string(left.message()).find("2 thread(s) started since the snapshot still run: tnames-new x2"),
            std::string::npos)
      << left.message();

  fresh.reset();
  EXPECT_TRUE(snapshot.wait_started_since_gone());
  EXPECT_EQ(snapshot.started_since(), 0u);
}

// The kernel keeps 15 bytes: a full name longer than that never shows, so a
// wait for it to be gone would pass for the wrong reason.
TEST(ThreadNamesTest, NamesTheKernelCannotHoldFailTheTest) {
  const auto gone = wait_threads_named("thrd-fulmex-index0", 0);
  EXPECT_FALSE(gone);
  EXPECT_NE(std::string(gone.message()).find("\"thrd-fulmex-index0\" has 18 bytes, but the kernel keeps at most 15"),
            std::string::npos)
      << gone.message();
  EXPECT_FALSE(wait_threads_with_prefix("sixteen-bytes-pr", 0));
  EXPECT_NONFATAL_FAILURE(threads_named("thrd-fulmex-index0"), "kernel keeps at most 15");
  EXPECT_NONFATAL_FAILURE(thread_names("sixteen-bytes-pr"), "kernel keeps at most 15");
}

}  // namespace
}  // namespace vorn::testing
