#include "vorn_shard/compactor/on_pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/log_capture/log_capture.h"
#include "testing/runtime/eventually.h"
#include "testing/runtime/test_runtime.h"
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
TEST(OnPool, AnAbortWaitsForAStepUnderWayAndDropsAQueuedOneSayingSoOnlyForTheFirst) {
  struct Case {
    const char* name;
    bool queued;  // behind a job that holds the pool's one thread
  };
  for (const Case c : {Case{"under way", false}, Case{"queued", true}}) {
    SCOPED_TRACE(c.name);
    vorn::testing::LogCapture logs;
    vorn::testing::TestRuntime rt(1);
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
        system::async::spawn(rt.executor(), body(pool, release, step_started, step_ran));
    if (c.queued) {
      ASSERT_TRUE(vorn::testing::eventually([&] { return pool->queued() == 1; }));
    } else {
      ASSERT_TRUE(vorn::testing::eventually([&] { return step_started.load(); }));
    }
    task.abort();
    const std::string waiting = "An abort came during the compaction step held: waiting for the step to end";
    if (!c.queued) {
      EXPECT_TRUE(vorn::testing::eventually([&] { return logged(logs, waiting) || task.is_finished(); }));
      EXPECT_FALSE(task.is_finished()) << "the task ended while its step still ran";
    }
    release = true;
    auto ended = rt.run([](system::async::JoinHandle<bool>& t) -> boost::asio::awaitable<bool> {
      auto r = co_await t.join();
      co_return !r.ok() && r.error().is_cancelled();
    }(task));
    ASSERT_TRUE(ended.has_value()) << "the task did not end";
    EXPECT_TRUE(*ended) << "the task did not end as aborted";
    EXPECT_EQ(logged(logs, waiting), !c.queued);
    EXPECT_EQ(step_ran.load(), c.queued ? 0 : 1);
    pool->close();
  }
}

}  // namespace
}  // namespace vorn::shard::compactor
