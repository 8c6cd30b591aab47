#include "vorn_shard/compactor/on_pool.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "testing/log_capture/log_capture.h"
#include "testing/runtime/eventually.h"
#include "vorn_system/async/blocking_pool.h"
#include "vorn_system/async/task.h"

namespace vorn::shard::compactor {
namespace {

using namespace std::chrono_literals;

bool logged(const vorn::testing::LogCapture& logs, const std::string& part) {
  for (const auto& l : logs.lines()) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// An aborted step: one under way is waited for, and says so; one still
// queued behind another job is dropped, never runs, and says nothing of a
// wait. Either way the task ends as aborted, and only once its job has
// ended or been dropped.
//
// The task runs on a context this thread runs by hand. Once the context has
// nothing left to run after the abort, the abort has reached the await (and
// marked a queued job to be dropped): only the job's end can wake the task
// again. Only then is the holder let go, or the pool could start the queued
// job first.
TEST(OnPool, AnAbortWaitsForAStepUnderWayAndDropsAQueuedOneSayingSoOnlyForTheFirst) {
  struct Case {
    const char* name;
    bool queued;  // behind a job that holds the pool's one thread
  };
  for (const Case c : {Case{"under way", false}, Case{"queued", true}}) {
    SCOPED_TRACE(c.name);
    vorn::testing::LogCapture logs;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    // Runs what the task's context has ready until `done` holds.
    auto run_until = [&io](const std::function<bool()>& done) {
      return vorn::testing::eventually(
          [&] {
            io.poll();
            return done();
          },
          60s);
    };
    auto started = system::async::BlockingPool::start(1, "on-pool-test");
    ASSERT_TRUE(started.ok());
    std::shared_ptr<system::async::BlockingPool> pool = std::move(*started);
    std::atomic<bool> release{false}, holder_started{false}, step_started{false};
    std::atomic<int> step_ran{0};
    system::async::JoinHandle<void> holder;
    if (c.queued) {
      holder = pool->spawn([&] {
        holder_started = true;
        while (!release) std::this_thread::sleep_for(1ms);
      });
      ASSERT_TRUE(vorn::testing::eventually([&] { return holder_started.load(); }));
    }
    auto body = [](std::shared_ptr<system::async::BlockingPool> pool, std::atomic<bool>& release,
                   std::atomic<bool>& step_started, std::atomic<int>& step_ran) -> boost::asio::awaitable<bool> {
      auto step = [&]() -> base::Status {
        step_started = true;
        while (!release) std::this_thread::sleep_for(1ms);
        ++step_ran;
        return base::ok_status();
      };
      (void)co_await on_pool(*pool, std::move(step), "held");
      co_return true;
    };
    system::async::JoinHandle<bool> task =
        system::async::spawn(io.get_executor(), body(pool, release, step_started, step_ran));
    if (c.queued) {
      ASSERT_TRUE(run_until([&] { return pool->queued() == 1; }));
    } else {
      ASSERT_TRUE(run_until([&] { return step_started.load(); }));
    }
    task.abort();
    const std::string waiting = "An abort came during the compaction step held: waiting for the step to end";
    if (c.queued) {
      // Nothing left to run: the abort has reached the await and marked the
      // job to be dropped, and the task waits for the pool to drop it.
      EXPECT_TRUE(vorn::testing::eventually([&] { return io.poll() == 0; }, 60s));
    } else {
      EXPECT_TRUE(run_until([&] { return logged(logs, waiting) || task.is_finished(); }));
      EXPECT_FALSE(task.is_finished()) << "the task ended while its step still ran";
    }
    release = true;
    ASSERT_TRUE(run_until([&] { return task.is_finished(); })) << "the task did not end";
    std::future<bool> ended = boost::asio::co_spawn(
        io,
        [](system::async::JoinHandle<bool>& t) -> boost::asio::awaitable<bool> {
          auto r = co_await t.join();
          co_return !r.ok() && r.error().is_cancelled();
        }(task),
        boost::asio::use_future);
    ASSERT_TRUE(run_until([&] { return ended.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(ended.get()) << "the task did not end as aborted";
    EXPECT_EQ(logged(logs, waiting), !c.queued);
    EXPECT_EQ(step_ran.load(), c.queued ? 0 : 1);
    pool->close();
  }
}

}  // namespace
}  // namespace vorn::shard::compactor
