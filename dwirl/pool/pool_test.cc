/*
 * Exercises pools end to end: thread counts and names, waking, shutdown, and tasks that spawn or
 * wake others. Most checks follow one pattern: build a pool, spawn a Job that reports through
 * shared Flags, and poll with eventually until the flags or the core's counters show the expected
 * state. The Flags outlive the Job, so a test can still tell whether a task ran or was released
 * unrun after the pool is gone. Where the order of events matters, atomics such as release hold
 * workers inside a task body.
 */
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dwirl/future/combinators.h"
#include "dwirl/future/task.h"
#include "dwirl/platform/parking.h"
#include "dwirl/pool/builder.h"
#include "dwirl/pool/local.h"
#include "dwirl/pool/race_test_util.h"
#include "testing/threads/thread_names.h"

namespace dwirl::pool {
namespace {

using namespace std::chrono_literals;
using future::Context;
using future::Pending;
using future::Poll;

// Polls `cond` until it holds or `bound` passes.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds bound = 10s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Runs `body` once when polled; records whether it ran and whether it was
// dropped.
struct Job {
  struct Flags {
    std::atomic<bool> ran{false};
    std::atomic<bool> dropped{false};
  };
  std::shared_ptr<Flags> flags;
  std::function<void()> body;
  Job(std::shared_ptr<Flags> f, std::function<void()> b) : flags(std::move(f)), body(std::move(b)) {}
  // Moving leaves the source's flags null, so the destructor of a moved-from Job records nothing
  // and dropped marks the end of the Job that still holds them.
  Job(Job&&) noexcept = default;
  ~Job() {
    if (flags) flags->dropped = true;
  }
  Poll<void> poll(Context&) {
    if (body) body();
    // Set after the body, so a test that has seen ran can read what the body wrote, such as a
    // plain string, without a race.
    flags->ran = true;
    return Poll<void>::ready();
  }
};

// Returns null after recording the failure, as EXPECT does not leave the test; callers assert on
// the pool before using it.
std::unique_ptr<ThreadPool> build(Builder b) {
  auto r = b.build_future_pool();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : nullptr;
}

// Both conditions are needed: a worker leaves the awake count before its last pop, so a count of
// zero can still include one that is not parked yet.
bool all_asleep(const ThreadPool& pool, size_t n) {
  QueueCore& core = pool.remote().core();
  return core.awake_count() == 0 && platform::parked_count(core.park_key()) == n;
}

TEST(BuilderTest, MinAboveMaxFailsWithTheAssertionText) {
  auto r = Builder("bad").max_thread_count(1).min_thread_count(2).build_future_pool();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "assertion failed: self.sched_config.min_thread_count <= "
            "self.sched_config.max_thread_count");
}

TEST(BuilderTest, TargetIsNormalised) {
  struct Case {
    size_t max, min, target, fixed;
  };
  // Rows are maximum, minimum, target and expected result. A target of 0 or 9 with a maximum of 4
  // gives 4, and a target of 2 under a minimum of 3 gives 3.
  for (Case c : {Case{1, 1, 0, 1}, Case{4, 1, 0, 4}, Case{4, 1, 9, 4}, Case{4, 3, 2, 3},
                 Case{4, 1, 2, 2}, Case{4, 4, 4, 4}}) {
    SchedConfig cfg;
    cfg.max_thread_count = c.max;
    cfg.min_thread_count = c.min;
    cfg.target_thread_count = c.target;
    EXPECT_EQ(normalized_target(cfg), c.fixed) << c.max << " " << c.min << " " << c.target;
  }
  auto pool = build(std::move(Builder("norm").max_thread_count(1)));
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->remote().core().config().target_thread_count, 1u);
}

TEST(BuilderTest, WorkersAreNamedPrefixHyphenIndex) {
  auto pool = build(std::move(Builder("dwnames").max_thread_count(3)));
  ASSERT_TRUE(pool);
  // A worker names itself once it runs, so the names may show a moment late.
  ASSERT_TRUE(vorn::testing::wait_threads_with_prefix("dwnames", 3));
  EXPECT_EQ(vorn::testing::thread_names("dwnames"), (std::vector<std::string>{"dwnames-0", "dwnames-1", "dwnames-2"}));
}

TEST(PoolTest, SpawnWakesTheSleepingWorker) {
  auto pool = build(std::move(Builder("wake").max_thread_count(1)));
  ASSERT_TRUE(pool);
  // With the worker parked, the spawn below can be run only if it wakes that worker.
  ASSERT_TRUE(eventually([&] { return all_asleep(*pool, 1); }));
  auto flags = std::make_shared<Job::Flags>();
  std::string name;
  pool->spawn(Job(flags, [&name] { name = current_thread_name(); }));
  ASSERT_TRUE(eventually([&] { return flags->ran.load(); }));
  EXPECT_EQ(name, "wake-0");
}

// Target 1 admits only park token 1, which belongs to the thread named with index 0. Both workers
// sleep before each round, so the other one would be eligible if the filter did not hold it back.
TEST(PoolTest, WithTargetOneOnlyWorkerOneIsWoken) {
  auto pool = build(std::move(Builder("tgt").max_thread_count(2).target_thread_count(1)));
  ASSERT_TRUE(pool);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(eventually([&] { return all_asleep(*pool, 2); }));
    auto flags = std::make_shared<Job::Flags>();
    std::string name;
    pool->spawn(Job(flags, [&name] { name = current_thread_name(); }));
    ASSERT_TRUE(eventually([&] { return flags->ran.load(); }));
    EXPECT_EQ(name, "tgt-0");
  }
}

TEST(PoolTest, SpawnWhileTheOnlyWorkerIsBusyWakesNobodyAndStillRuns) {
  auto pool = build(std::move(Builder("busy").max_thread_count(1)));
  ASSERT_TRUE(pool);
  std::atomic<bool> release{false};
  auto blocker = std::make_shared<Job::Flags>();
  std::atomic<bool> started{false};
  pool->spawn(Job(blocker, [&] {
    started = true;
    eventually([&] { return release.load(); });
  }));
  // From here the only worker is stuck in the blocker, so the second task cannot run before
  // release is set.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  auto second = std::make_shared<Job::Flags>();
  pool->spawn(Job(second, {}));
  QueueCore& core = pool->remote().core();
  // One worker is awake and the target is 1, so ensure_workers returned early; the worker finds
  // the second task by itself in a later pop.
  EXPECT_EQ(core.awake_count(), 1u);
  EXPECT_EQ(platform::parked_count(core.park_key()), 0u);
  EXPECT_FALSE(second->ran.load());
  release = true;
  ASSERT_TRUE(eventually([&] { return second->ran.load(); }));
}

TEST(PoolTest, ShutdownReleasesQueuedTasksUnrunAndJoinsWorkers) {
  auto pool = build(std::move(Builder("drop").max_thread_count(2)));
  ASSERT_TRUE(pool);
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  for (int i = 0; i < 2; ++i) {
    pool->spawn(Job(std::make_shared<Job::Flags>(), [&] {
      ++started;
      eventually([&] { return release.load(); });
    }));
  }
  // Both workers are now held, so the ten tasks spawned next stay in the queue.
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
  std::vector<std::shared_ptr<Job::Flags>> queued;
  for (int i = 0; i < 10; ++i) {
    queued.push_back(std::make_shared<Job::Flags>());
    pool->spawn(Job(queued.back(), {}));
  }
  auto core = pool->remote().shared_core();
  // The reset blocks in pthread_join until the workers are released, so it needs a thread of its
  // own. The workers are let go only after the shutdown flag is visible; otherwise they would go
  // on and run the queued tasks.
  std::thread releaser([&] { pool.reset(); });
  ASSERT_TRUE(eventually([&] { return core->is_shutdown(); }));
  release = true;
  releaser.join();  // returns after joining both workers
  core.reset();
  for (auto& f : queued) {
    EXPECT_FALSE(f->ran.load());
    EXPECT_TRUE(f->dropped.load());
  }
}

TEST(PoolTest, ReleasingThePoolFromItsOwnTaskDoesNotJoinItself) {
  auto pool = std::shared_ptr<ThreadPool>(build(std::move(Builder("self").max_thread_count(2))));
  ASSERT_TRUE(pool);
  auto flags = std::make_shared<Job::Flags>();
  std::atomic<bool> released{false};
  std::atomic<bool> test_let_go{false};
  std::string name;
  std::shared_ptr<ThreadPool> held = pool;
  // The closure owns a reference to the pool that runs it. Resetting it runs the ThreadPool
  // destructor on a worker, which detaches that thread and joins the other one.
  pool->spawn(Job(flags, [&, held]() mutable {
    // Once the test's own references are gone this is the last holder.
    eventually([&] { return test_let_go.load(); });
    name = current_thread_name();
    held.reset();
    released = true;
  }));
  held.reset();
  pool.reset();
  test_let_go = true;
  // Waiting for dropped as well shows that the worker went on after the destructor returned and
  // released its task.
  ASSERT_TRUE(eventually([&] { return released.load() && flags->dropped.load(); }));
  // Either worker may have run the task, so only the prefix is checked.
  EXPECT_EQ(name.rfind("self-", 0), 0u);
}

TEST(PoolTest, SpawnAfterShutdownIsQueuedAndReleasedUnrunWithTheCore) {
  auto pool = build(std::move(Builder("late").max_thread_count(1)));
  ASSERT_TRUE(pool);
  Remote remote = pool->remote();
  // The worker is joined and its Local destroyed, which leaves remote with the only strong handle
  // on the core.
  pool.reset();
  auto flags = std::make_shared<Job::Flags>();
  remote.spawn(Job(flags, {}));
  EXPECT_EQ(remote.core().global().len(), 1u);
  EXPECT_FALSE(flags->dropped.load());
  // Dropping that handle destroys the core and its global queue, and with them the task.
  remote = Remote(nullptr);
  EXPECT_TRUE(flags->dropped.load());
  EXPECT_FALSE(flags->ran.load());
}

// Suspends once before counting, so a task whose wake-up gets lost never adds to done.
future::Task<void> bump_after_yield(std::atomic<int>* done) {
  co_await future::yield_now();
  ++*done;
}

TEST(PoolTest, TasksSpawnedInsideThePoolAndSelfWakersAllFinish) {
  std::atomic<int> done{0};  // outlives the pool
  auto pool = build(std::move(Builder("inner").max_thread_count(3)));
  ASSERT_TRUE(pool);
  for (int i = 0; i < 20; ++i) {
    pool->spawn(Job(std::make_shared<Job::Flags>(), [&] {
      // Local::spawn takes a finished cell, so the extras are chosen here to suit the single-level
      // queue; Remote::spawn would pick them from the queue type.
      for (int k = 0; k < 10; ++k) {
        // From a worker: lands in the worker's own deque (then stolen).
        Local::current()->spawn(task::TaskCell::create(bump_after_yield(&done),
                                                       queue::Extras::single_level_default()));
      }
    }));
  }
  // 20 outer tasks with 10 inner ones each make 200.
  ASSERT_TRUE(eventually([&] { return done.load() == 200; }));
}

struct ByteZeroPriority : queue::TaskPriorityProvider {
  uint64_t priority_of(const queue::Extras& e) override {
    return e.user_data.empty() ? 0 : e.user_data[0];
  }
};

TEST(PoolTest, EveryQueueKindRunsSelfWakingAndInnerTasks) {
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    Builder b("kind");
    b.max_thread_count(2);
    auto r = kind == 0   ? b.build_future_pool()
             : kind == 1 ? b.build_multilevel_future_pool({})
                         : b.build_priority_future_pool(std::make_shared<ByteZeroPriority>());
    ASSERT_TRUE(r.ok());
    std::atomic<int> done{0};
    // Declared after done and so destroyed first: the workers are joined before the counter they
    // write to goes away.
    auto pool = std::move(r).value();
    for (int i = 0; i < 50; ++i) pool->spawn(bump_after_yield(&done));
    ASSERT_TRUE(eventually([&] { return done.load() == 50; }));
  }
}

// Ends after 20'000 rounds or 3 seconds, so a slow machine does fewer rounds instead of failing.
TEST(PoolTest, SpawnRacingTheWorkersSleepIsStillRun) { testing::spawn_one_at_a_time(20'000, 3s); }

// 10^5 spawns here; the 10^6 run carries the label long.
TEST(PoolTest, SleepSpawnRaceLosesNoTask) { testing::spawn_race_from_two_threads(50'000); }

}  // namespace
}  // namespace dwirl::pool
