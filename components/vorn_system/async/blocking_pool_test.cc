#include "vorn_system/async/blocking_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/runtime/test_runtime.h"

namespace vorn::system::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::unique_ptr<BlockingPool> start_pool(size_t threads) {
  auto p = BlockingPool::start(threads, "pool-test");
  EXPECT_TRUE(p.ok());
  return std::move(p).value();
}

TEST(BlockingPoolTest, JoinGivesTheValueOrThePanic) {
  testing::TestRuntime rt(1);
  auto pool = start_pool(1);
  auto got = rt.run([](BlockingPool& p) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto v = co_await p.run([] { return 11; });
    out.push_back(v.ok() ? std::to_string(v.value()) : v.error().to_string());
    auto e = co_await p.run([]() -> int { throw std::runtime_error("commit failed"); });
    out.push_back(e.ok() ? "value" : e.error().panic_message());
    co_return out;
  }(*pool));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"11", "commit failed"}));
}

TEST(BlockingPoolTest, ThreadsCarryTheirFullRoleName) {
  testing::TestRuntime rt(1);
  auto pool = BlockingPool::start(1, "fragment-finalize");
  ASSERT_TRUE(pool.ok());
  auto name = rt.run([](BlockingPool& p) -> asio::awaitable<std::string> {
    auto r = co_await p.run([] { return std::string(thread_runtime::current_thread_name().value_or("")); });
    co_return r.ok() ? r.value() : "";
  }(*pool.value()));
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "fragment-finalize-0");
}

// A burst of jobs queues behind the fixed threads instead of adding threads.
TEST(BlockingPoolTest, ABurstQueuesBehindTheFixedThreads) {
  testing::TestRuntime rt(1);
  auto pool = start_pool(2);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<JoinHandle<void>> jobs;
  for (int i = 0; i < 12; ++i) {
    jobs.push_back(pool->spawn([&] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
    }));
  }
  auto ok = rt.run([](std::vector<JoinHandle<void>>& jobs) -> asio::awaitable<bool> {
    bool ok = true;
    for (auto& j : jobs) ok = (co_await j.join()).ok() && ok;
    co_return ok;
  }(jobs));
  ASSERT_TRUE(ok.has_value() && *ok);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(pool->threads(), 2u);
}

// A task aborted while it joins a running job through its abort ends only
// once the job has ended (the job sees the task still there); a plain join
// ends at the abort, and the job sees the task gone while it still runs.
TEST(BlockingPoolTest, JoinThroughAbortOutlastsTheRunningJob) {
  testing::TestRuntime rt(2);
  auto pool = start_pool(1);
  for (bool through : {false, true}) {
    SCOPED_TRACE(through ? "join_through_abort" : "join");
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto task_gone = std::make_shared<std::atomic<bool>>(false);
    auto job_saw_task_gone = std::make_shared<std::atomic<bool>>(false);
    // The job waits for the task's end, for a few seconds at most: a task
    // that waits for the job never ends first.
    JoinHandle<void> job = pool->spawn([started, task_gone, job_saw_task_gone] {
      *started = true;
      const auto end = std::chrono::steady_clock::now() + 3s;
      while (!*task_gone && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
      *job_saw_task_gone = task_gone->load();
    });
    struct MarkOnExit {
      std::shared_ptr<std::atomic<bool>> gone;
      ~MarkOnExit() { *gone = true; }
    };
    auto body = [](JoinHandle<void>& job, bool through,
                   std::shared_ptr<std::atomic<bool>> gone) -> asio::awaitable<void> {
      MarkOnExit mark{std::move(gone)};
      if (through) {
        (void)co_await join_through_abort(job);
      } else {
        (void)co_await job.join();
      }
    };
    JoinHandle<void> task = spawn(rt.executor(), body(job, through, task_gone));
    for (int i = 0; i < 20'000 && !*started; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(*started) << "the pool did not start the job within 20 s";
    task.abort();
    auto ended = rt.run([](JoinHandle<void>& h) -> asio::awaitable<bool> {
      auto r = co_await h.join();
      co_return !r.ok() && r.error().is_cancelled();
    }(task));
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(*ended) << "the task ends as aborted either way";
    // (join_through_abort took the job's result; the end shows either way.)
    for (int i = 0; i < 20'000 && !job.is_finished(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(job.is_finished());
    EXPECT_EQ(job_saw_task_gone->load(), !through);
  }
}

TEST(BlockingPoolTest, AbortedOrDroppedQueuedJobsEndCancelledWithoutRunning) {
  testing::TestRuntime rt(1);
  auto pool = start_pool(1);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  auto gate = pool->spawn([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  auto aborted = pool->spawn([&] { ++ran; });
  auto dropped = pool->spawn([&] { ++ran; });
  aborted.abort();
  release = true;
  auto first = rt.run([](JoinHandle<void>& h) -> asio::awaitable<bool> {
    auto r = co_await h.join();
    co_return !r.ok() && r.error().is_cancelled();
  }(aborted));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  // The abort completes the join at once; the job behind it must have run
  // before the pool is stopped, or the stop below would end it as queued.
  for (int i = 0; i < 10'000 && ran.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ran.load(), 1) << "the job behind the aborted one runs";

  // A stopped pool ends what is still queued as cancelled.
  auto blocker_release = std::make_shared<std::atomic<bool>>(false);
  auto blocker_started = std::make_shared<std::atomic<bool>>(false);
  auto blocker = pool->spawn([blocker_release, blocker_started] {
    *blocker_started = true;
    while (!*blocker_release) std::this_thread::sleep_for(1ms);
  });
  auto queued = pool->spawn([&] { ++ran; });
  // The stop must find the blocker running, not queued: a queued one would
  // be dropped with the rest, and the pool gone before the probes below.
  for (int i = 0; i < 20'000 && !*blocker_started; ++i) std::this_thread::sleep_for(1ms);
  if (!*blocker_started) *blocker_release = true;
  ASSERT_TRUE(*blocker_started) << "the pool thread did not take the blocker within 20 s";
  // The blocker is let go only once the stop has taken the queue (the pool
  // then waits for it): released earlier, the pool thread would take the
  // queued job before the stop sees it. A job handed to a stopping pool ends
  // cancelled at once, so probes show when that is; the pool lives until the
  // running blocker ends, so probing it meanwhile is safe.
  BlockingPool* stopping_pool = pool.get();
  std::thread stopper([&] { pool.reset(); });
  bool stop_seen = false;
  for (int i = 0; i < 20'000 && !stop_seen; ++i) {
    stop_seen = stopping_pool->spawn([] {}).is_finished();
    if (!stop_seen) std::this_thread::sleep_for(1ms);
  }
  *blocker_release = true;
  stopper.join();
  EXPECT_TRUE(stop_seen) << "the stop did not begin within 20 s";
  auto second = rt.run([](JoinHandle<void>& h) -> asio::awaitable<bool> {
    auto r = co_await h.join();
    co_return !r.ok() && r.error().is_cancelled();
  }(queued));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(*second);
  EXPECT_EQ(ran.load(), 1) << "only the job that was neither aborted nor dropped runs";
}

// A job that runs on one of the pool's threads until released.
struct HeldJob {
  std::atomic<bool> started{false}, release{false}, ended{false};
  JoinHandle<void> handle;

  // Spawns the job and waits (at most 20 s) until it runs; false if it did not.
  bool start_on(BlockingPool& pool) {
    handle = pool.spawn([this] {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      ended = true;
    });
    for (int i = 0; i < 20'000 && !started; ++i) std::this_thread::sleep_for(1ms);
    return started;
  }
};

// close returns only once the running job has ended, queued
// and later jobs end cancelled without running, and a second close (the
// destructor's) does nothing more. One thread, held by the running job: a
// probe spawned before close begins stays queued, so a probe that ends at
// once shows close has begun.
TEST(BlockingPoolTest, CloseReturnsOnlyOnceTheRunningJobHasEnded) {
  auto pool = start_pool(1);
  HeldJob held;
  ASSERT_TRUE(held.start_on(*pool)) << "the pool did not start the job within 20 s";
  EXPECT_EQ(pool->running(), 1u);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    pool->close();
    closed = true;
  });
  // Once close has begun, a new job ends cancelled at once.
  std::atomic<int> probes_ran{0};
  std::vector<JoinHandle<void>> probes;
  bool closing = false;
  for (int i = 0; i < 20'000 && !closing; ++i) {
    probes.push_back(pool->spawn([&] { ++probes_ran; }));
    closing = probes.back().is_finished();
    if (!closing) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(closing) << "close did not begin within 20 s";
  EXPECT_TRUE(pool->closing());
  EXPECT_FALSE(closed) << "close returned while a job still ran";
  held.release = true;
  closer.join();
  for (const auto& p : probes) EXPECT_TRUE(p.is_finished());
  EXPECT_EQ(probes_ran.load(), 0) << "a job queued behind the running one ran after close began";
  EXPECT_TRUE(held.ended);
  EXPECT_TRUE(held.handle.is_finished());
  EXPECT_EQ(pool->running(), 0u);
  std::atomic<int> ran{0};
  auto late = pool->spawn([&] { ++ran; });
  EXPECT_TRUE(late.is_finished());
  pool->close();
  EXPECT_EQ(ran.load(), 0);
}

// The process's end bounds its wait: close_within gives up on a job that
// outlasts the bound, says it is still running, and still drops what was
// queued and what comes later; the job runs on, and a later close (here
// the destructor's) waits for it. With no job under way it ends the pool
// at once, as close does.
TEST(BlockingPoolTest, CloseWithinLeavesAJobThatOutlastsItsBoundRunning) {
  auto pool = start_pool(1);
  HeldJob held;
  ASSERT_TRUE(held.start_on(*pool)) << "the pool did not start the job within 20 s";
  std::atomic<int> ran{0};
  auto queued = pool->spawn([&] { ++ran; });
  EXPECT_EQ(pool->close_within(50ms), 1u);
  EXPECT_TRUE(pool->closing());
  EXPECT_TRUE(queued.is_finished()) << "the queued job was not dropped";
  EXPECT_FALSE(held.ended);
  EXPECT_FALSE(held.handle.is_finished());
  auto late = pool->spawn([&] { ++ran; });
  EXPECT_TRUE(late.is_finished());
  held.release = true;
  EXPECT_EQ(pool->close_within(60s), 0u) << "the job did not end within 60 s of its release";
  EXPECT_TRUE(held.ended);
  EXPECT_TRUE(held.handle.is_finished());
  EXPECT_EQ(ran.load(), 0);

  auto idle = start_pool(2);
  EXPECT_EQ(idle->close_within(0ms), 0u);
  auto after = idle->spawn([&] { ++ran; });
  EXPECT_TRUE(after.is_finished());
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace vorn::system::async
