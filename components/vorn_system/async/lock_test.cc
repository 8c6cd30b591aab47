/*
 * Exercises the async mutex, the read-write lock and the check for runtime threads. The mutex
 * tests set coroutines against blocking-pool threads, so they use flags to learn how far the other
 * side has got, and short sleeps where no flag can show that a waiter has parked. The read-write
 * lock tests instead drive one io_context by hand from the test thread, so nothing moves between
 * steps and the order of events can be compared exactly.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "testing/runtime/test_runtime.h"
#include "vorn_system/async/blocking_pool.h"
#include "vorn_system/async/clock.h"
#include "vorn_system/async/mutex.h"
#include "vorn_system/async/runtime_thread.h"
#include "vorn_system/async/rw_lock.h"
#include "vorn_system/async/task.h"

namespace vorn::system::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits (bounded) on the test or a pool thread until `flag` is set.
bool wait_for(const std::atomic<bool>& flag) {
  // Gives up after 5000 sleeps of 1 ms, so at least five seconds, and a flag that never comes
  // fails the test instead of hanging it.
  for (int i = 0; i < 5000 && !flag.load(); ++i) std::this_thread::sleep_for(1ms);
  return flag.load();
}

class MutexTest : public ::testing::Test {
 public:
  void SetUp() override { pool_ = std::move(BlockingPool::start(2, "lock-test").value()); }

  testing::TestRuntime rt_{2};
  std::unique_ptr<BlockingPool> pool_;
  Mutex<int> mutex_{0};
};

TEST_F(MutexTest, BlockedPoolThreadWakesWhenACoroutineUnlocks) {
  std::atomic<bool> job_started{false};
  auto seen = rt_.run([](MutexTest& t, std::atomic<bool>& started) -> asio::awaitable<int> {
    // Declared outside the block so that the join comes after the guard is gone. Joining while the
    // guard is held would deadlock, as the job waits for that very lock.
    JoinHandle<int> job;
    {
      auto guard = co_await t.mutex_.lock();
      job = t.pool_->spawn([&t, &started] {
        started = true;
        return *t.mutex_.blocking_lock();
      });
      while (!started) co_await steady_clock().sleep(1ms);
      co_await steady_clock().sleep(5ms);  // let the job reach its blocking wait
      *guard = 42;
    }
    auto r = co_await job.join();
    // -1 stands for a join error, so a failed job cannot pass for the expected 42.
    co_return r.ok() ? r.value() : -1;
  }(*this, job_started));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, 42);
}

TEST_F(MutexTest, WaitingCoroutineWakesWhenAPoolThreadUnlocks) {
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  auto job = pool_->spawn([this, &holding, &release] {
    auto guard = mutex_.blocking_lock();
    holding = true;
    wait_for(release);
    *guard = 7;
  });
  ASSERT_TRUE(wait_for(holding));
  std::atomic<bool> waiting{false};
  // The mutex and the flag are parameters, not captures: the coroutine frame keeps its parameters,
  // while captures would live in the lambda object, which is gone at the end of this statement
  // while the task still runs.
  auto locker = spawn(rt_.executor(), [](Mutex<int>& m, std::atomic<bool>& waiting) -> asio::awaitable<int> {
    waiting = true;
    co_return *co_await m.lock();
  }(mutex_, waiting));
  ASSERT_TRUE(wait_for(waiting));
  // `waiting` is set before the call to lock(), so it shows only that the coroutine is running.
  // The sleep gives it time to park; if it is too short, the check below still holds, because the
  // job keeps the lock until `release`.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(locker.is_finished());
  release = true;
  auto got = rt_.run([](JoinHandle<int>& h) -> asio::awaitable<int> {
    auto r = co_await h.join();
    co_return r.ok() ? r.value() : -1;
  }(locker));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
}

// Coroutines and pool threads take turns on one counter; a lost update or a
// double grant shows as a wrong total (and as a race under ThreadSanitizer).
TEST_F(MutexTest, CoroutinesAndPoolThreadsExcludeEachOther) {
  constexpr int kRounds = 2000;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(spawn(rt_.executor(), [](Mutex<int>& m) -> asio::awaitable<void> {
      // The guard is a temporary that lives to the end of the full expression, so the read, the
      // increment and the write all happen under the lock, which is freed before the next round.
      for (int r = 0; r < kRounds; ++r) ++*co_await m.lock();
    }(mutex_)));
  }
  std::vector<JoinHandle<void>> jobs;
  for (int i = 0; i < 2; ++i) {
    jobs.push_back(pool_->spawn([this] {
      for (int r = 0; r < kRounds; ++r) ++*mutex_.blocking_lock();
    }));
  }
  auto all = rt_.run([](std::vector<JoinHandle<void>>& a, std::vector<JoinHandle<void>>& b) -> asio::awaitable<bool> {
    bool ok = true;
    // The join stands left of `&& ok` so that it runs even after a failure; the other way round,
    // the remaining handles would be skipped and their tasks might still be counting.
    for (auto& h : a) ok = (co_await h.join()).ok() && ok;
    for (auto& h : b) ok = (co_await h.join()).ok() && ok;
    co_return ok;
  }(tasks, jobs));
  ASSERT_TRUE(all.has_value() && *all);
  // Three tasks and two jobs with 2000 rounds each make 10000.
  EXPECT_EQ(*mutex_.blocking_lock(), 5 * kRounds);
}

TEST_F(MutexTest, AbortedLockWaitDoesNotTakeTheLock) {
  // Held by the test itself, so the waiter cannot get the lock whenever the abort reaches it.
  std::optional<MutexGuard<int>> held = mutex_.try_lock();
  ASSERT_TRUE(held.has_value());
  auto waiter = spawn(rt_.executor(), [](Mutex<int>& m) -> asio::awaitable<void> {
    auto guard = co_await m.lock();
    *guard = -1;
  }(mutex_));
  waiter.abort();
  auto r = rt_.run([](JoinHandle<void>& h) -> asio::awaitable<bool> {
    auto r = co_await h.join();
    co_return !r.ok() && r.error().is_cancelled();
  }(waiter));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  // Unlocks with the aborted waiter gone. Had its record stayed in the queue, this unlock would
  // pass the lock to it and the try_lock below would fail.
  held.reset();
  auto again = mutex_.try_lock();
  ASSERT_TRUE(again.has_value()) << "the aborted waiter kept the lock";
  EXPECT_EQ(**again, 0);
}

TEST(RuntimeThreadTest, RuntimeThreadsAreToldApartFromBlockingOnes) {
  EXPECT_FALSE(on_runtime_thread());
  testing::TestRuntime rt(1);
  auto on_rt = rt.run([]() -> asio::awaitable<bool> { co_return on_runtime_thread(); }());
  ASSERT_TRUE(on_rt.has_value());
  EXPECT_TRUE(*on_rt);
  auto pool = std::move(BlockingPool::start(1, "rt-check").value());
  auto in_pool = rt.run([](BlockingPool& p) -> asio::awaitable<bool> {
    auto r = co_await p.run([] { return on_runtime_thread(); });
    // A failed job counts as true, so it fails the test rather than passing as "not a runtime
    // thread".
    co_return !r.ok() || r.value();
  }(*pool));
  ASSERT_TRUE(in_pool.has_value());
  EXPECT_FALSE(*in_pool);
}

#ifndef NDEBUG
// The mutex is free, so without the check the lock would be granted at once; only the check can
// end the process here.
TEST(RuntimeThreadDeathTest, BlockingLockOnARuntimeThreadIsCaught) {
  // This style runs the test afresh in a new process instead of continuing from a bare fork, which
  // is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        asio::io_context io;
        Mutex<int> m;
        asio::post(io, [&m] { auto g = m.blocking_lock(); });
        io.run();
      },
      "blocking_lock called on a runtime thread");
}
#endif

// Drives one io_context from the test thread, so that "parked" is certain.
class RwLockTest : public ::testing::Test {
 protected:
  void settle() {
    // An io_context that ran out of work stays stopped, and poll() would then return at once
    // without running anything.
    io_.restart();
    io_.poll();
  }
  // Runs handlers one at a time until `done` holds or the work runs out;
  // counted in handler steps, not time, so a loaded machine changes nothing.
  template <typename Done>
  bool run_until(Done done) {
    io_.restart();
    for (int step = 0; step < 1'000'000 && !done(); ++step) {
      if (io_.run_one() == 0) break;
    }
    // Asked once more, since the loop may have ended for lack of work or steps.
    return done();
  }
  void run_steps(int steps) {
    io_.restart();
    for (int step = 0; step < steps; ++step) {
      if (io_.run_one() == 0) break;
    }
  }
  asio::io_context io_;
  RwLock<int> lock_{0};
};

TEST_F(RwLockTest, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  std::vector<std::string> log;
  std::atomic<bool> release_readers{false};
  auto reader = [](RwLock<int>& l, std::vector<std::string>& log, const char* name,
                   std::atomic<bool>& release) -> asio::awaitable<void> {
    auto g = co_await l.read();
    log.push_back(std::string(name) + " reads " + std::to_string(*g));
    while (!release) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  };
  spawn(io_.get_executor(), reader(lock_, log, "r1", release_readers));
  spawn(io_.get_executor(), reader(lock_, log, "r2", release_readers));
  EXPECT_TRUE(run_until([&] { return log.size() == 2; })) << "two readers should hold the lock together";

  spawn(io_.get_executor(), [](RwLock<int>& l, std::vector<std::string>& log) -> asio::awaitable<void> {
    auto g = co_await l.write();
    *g = 1;
    log.push_back("w writes");
  }(lock_, log));
  // Set from the start, so r3 lets go of the lock right after its read.
  std::atomic<bool> late_release{true};
  spawn(io_.get_executor(), reader(lock_, log, "r3", late_release));
  // A fixed number of steps, not settle(): r1 and r2 keep posting themselves until released, so
  // poll() would not run dry.
  run_steps(1000);
  EXPECT_EQ(log.size(), 2u) << "the writer must wait for the readers, and r3 for the writer";
  release_readers = true;
  run_until([&] { return log.size() == 4; });
  // "r3 reads 1" is the proof of order: had r3 slipped past the writer, it would have read 0.
  EXPECT_EQ(log, (std::vector<std::string>{"r1 reads 0", "r2 reads 0", "w writes", "r3 reads 1"}));
}

TEST_F(RwLockTest, AnAbortedWaitingWriterLetsTheReadersBehindItIn) {
  std::optional<ReadGuard<int>> held;
  spawn(io_.get_executor(), [](RwLock<int>& l, std::optional<ReadGuard<int>>& out) -> asio::awaitable<void> {
    // Moves the guard out to the test, so the read lock stays held after this coroutine has ended.
    out.emplace(co_await l.read());
  }(lock_, held));
  settle();
  ASSERT_TRUE(held.has_value());
  auto writer = spawn(io_.get_executor(), [](RwLock<int>& l) -> asio::awaitable<void> {
    auto g = co_await l.write();
  }(lock_));
  bool reader_in = false;
  spawn(io_.get_executor(), [](RwLock<int>& l, bool& in) -> asio::awaitable<void> {
    auto g = co_await l.read();
    in = true;
  }(lock_, reader_in));
  settle();
  EXPECT_FALSE(reader_in);
  // `held` is not released, so the reader can get in only because cancelling the writer grants the
  // lock to those queued behind it.
  writer.abort();
  settle();
  EXPECT_TRUE(writer.is_finished());
  EXPECT_TRUE(reader_in);
}

}  // namespace
}  // namespace vorn::system::async
