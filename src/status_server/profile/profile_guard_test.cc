/*
 * Tests how ProfileGuard handles its permit, its item, the stop future and the finish step. Each
 * guard is built from a start lambda, finish_with and stop_with, which record into a Trace what
 * really ran, so a test can tell a step that was skipped from one that ran. The permit belongs to
 * the whole process, so each test has to let go of its guards before it ends, or the next one
 * would be refused.
 */
#include "status_server/profile/profile_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "status_server/profile/test_support.h"
#include "testing/runtime/test_runtime.h"

namespace vorn::status_server::profile {
namespace {

using base::Error;
using base::Result;
using base::Status;

// What a guard did with its parts, seen from outside.
struct Trace {
  std::atomic<int> stop_polled{0};
  std::atomic<int> finish_ran{0};
  std::atomic<int> item_released{0};
};

// An item that notes its release, as a running profiler stops on release.
class Item {
 public:
  explicit Item(Trace* t) : t_(t) {}
  // The source forgets its trace, so however often make and run move the item, only the last
  // holder counts a release.
  Item(Item&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
  Item& operator=(Item&&) = delete;
  ~Item() {
    if (t_ != nullptr) t_->item_released.fetch_add(1);
  }

 private:
  Trace* t_;
};

using Guard = ProfileGuard<Item, int>;

// An awaitable's body does not start until it is awaited. Calling stop_with therefore leaves
// stop_polled at 0, and the count shows whether the guard awaited it. The outcome is taken by
// value so that it lives in the coroutine's frame.
StopFuture stop_with(Trace* t, Status outcome) {
  t->stop_polled.fetch_add(1);
  co_return outcome;
}

Guard::Finish finish_with(Trace* t, Result<int> outcome) {
  // The item arrives by value and dies with the call, which is how a finished run reaches one
  // release.
  return [t, outcome](Item) mutable {
    t->finish_ran.fetch_add(1);
    return outcome;
  };
}

// Runs the four pairings of stop and finish outcomes to the end. Finish must run even when stop
// fails, because it is what consumes the item; only the returned error differs.
TEST(ProfileGuard, OutcomeOfStopAndFinish) {
  struct Case {
    const char* what;
    Status stop;
    Result<int> finish;
    Result<int> want;
  };
  const Case cases[] = {
      {"both succeed: finish's value", Status(), Result<int>(7), Result<int>(7)},
      {"finish fails: finish's error", Status(), Result<int>(Error("report broke")), Result<int>(Error("report broke"))},
      {"stop fails: stop's error wins", Status(Error("timer cancelled")), Result<int>(7),
       Result<int>(Error("timer cancelled"))},
      {"both fail: stop's error wins", Status(Error("timer cancelled")), Result<int>(Error("report broke")),
       Result<int>(Error("timer cancelled"))},
  };
  vorn::testing::TestRuntime rt;
  for (const Case& c : cases) {
    Trace t;
    auto guard = Guard::make([&t] { return Result<Item>(Item(&t)); }, finish_with(&t, c.finish), stop_with(&t, c.stop));
    ASSERT_TRUE(guard.ok()) << c.what;
    EXPECT_TRUE(profile_mutex().is_locked()) << c.what;
    auto got = test::run(rt, Guard::run(std::move(guard).value()));
    ASSERT_TRUE(got.has_value()) << c.what;
    ASSERT_EQ(got->ok(), c.want.ok()) << c.what;
    if (c.want.ok()) {
      EXPECT_EQ(**got, *c.want) << c.what;
    } else {
      EXPECT_EQ(got->error().to_string(), c.want.error().to_string()) << c.what;
    }
    EXPECT_EQ(t.finish_ran.load(), 1) << c.what << ": finish always runs once stop completed";
    EXPECT_EQ(t.item_released.load(), 1) << c.what;
    EXPECT_FALSE(profile_mutex().is_locked()) << c.what << ": the permit is free again";
  }
}

TEST(ProfileGuard, BusyIsRefusedAtOnceAndStartIsNotRun) {
  // Declared before the guard so that it outlives it: the item still writes to its trace when held
  // is destroyed at the end of the test.
  Trace first;
  auto held = Guard::make([&] { return Result<Item>(Item(&first)); }, finish_with(&first, 1), stop_with(&first, {}));
  ASSERT_TRUE(held.ok());

  Trace second;
  bool started = false;
  auto refused = Guard::make(
      [&] {
        started = true;
        return Result<Item>(Item(&second));
      },
      finish_with(&second, 2), stop_with(&second, {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Already in Profiling");
  EXPECT_FALSE(started);
  EXPECT_EQ(second.stop_polled.load(), 0) << "stop is dropped, never awaited";
  EXPECT_TRUE(profile_mutex().is_locked()) << "the holder keeps its permit";
}

// The permit is already taken when start fails, so this checks that make's early return gives it
// back.
TEST(ProfileGuard, StartErrorIsReturnedUnchangedAndFreesThePermit) {
  Trace t;
  auto g = Guard::make([] { return Result<Item>(Error("CpuSampler::start fail, err=no timer")); },
                       finish_with(&t, 1), stop_with(&t, {}));
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().to_string(), "CpuSampler::start fail, err=no timer");
  EXPECT_FALSE(profile_mutex().is_locked());
  EXPECT_EQ(t.stop_polled.load(), 0);
  EXPECT_EQ(t.finish_ran.load(), 0);
}

// run takes the guard by value, so the unstarted coroutine's frame owns it. Leaving the block
// destroys that frame and with it the item and the permit, while finish is not called.
TEST(ProfileGuard, DroppedGuardReleasesItemAndPermitWithoutFinish) {
  Trace t;
  {
    auto g = Guard::make([&] { return Result<Item>(Item(&t)); }, finish_with(&t, 1), stop_with(&t, {}));
    ASSERT_TRUE(g.ok());
    // A coroutine that owns the guard and is destroyed before it runs.
    auto never_run = Guard::run(std::move(g).value());
  }
  EXPECT_EQ(t.finish_ran.load(), 0);
  EXPECT_EQ(t.item_released.load(), 1);
  EXPECT_FALSE(profile_mutex().is_locked());
}

// Eight threads race for the permit in each round, so one must win and seven must be refused.
TEST(ProfileGuard, ConcurrentStartsGetOnePermit) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> granted{0};
    std::atomic<int> refused{0};
    // Keeps the winning guard alive until all threads have joined. If it died inside its thread,
    // the permit would be free again and a slower thread could also be granted one.
    std::vector<std::optional<Guard>> kept(8);
    std::vector<std::thread> threads;
    std::vector<Trace> traces(8);
    for (size_t i = 0; i < kept.size(); ++i) {
      // The index is captured by value because the loop changes it while the threads run; each
      // thread then writes only to its own slot.
      threads.emplace_back([&, i] {
        auto g = Guard::make([&, i] { return Result<Item>(Item(&traces[i])); }, finish_with(&traces[i], 1),
                             stop_with(&traces[i], {}));
        if (g.ok()) {
          granted.fetch_add(1);
          kept[i].emplace(std::move(g).value());
        } else {
          EXPECT_EQ(g.error().to_string(), "Already in Profiling");
          refused.fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(granted.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    // Has to come before the end of the round: traces is declared later than kept and so is
    // destroyed first, yet the item writes to its trace on release.
    kept.clear();
    EXPECT_FALSE(profile_mutex().is_locked());
  }
}

}  // namespace
}  // namespace vorn::status_server::profile
