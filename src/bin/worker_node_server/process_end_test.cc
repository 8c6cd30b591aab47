// The process's end in main's order, through the function main calls last:
// the runtime stops while tasks still wait on a blocking job of each pool,
// then end_runtime. Nothing may complete into freed memory (the ASan build
// reports it), and nothing may hold the end past its bounds. The case of a
// gRPC answer that comes after the end is process_end_answer_test.cc (it
// runs gRPC, which TSan cannot follow).
//
// Each case ends process-wide pools: ctest runs each in a process of its
// own, and a case repeated in one process meets pools already closed.
#include "process_end.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/result.h"
#include "status_server/status_server.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/eventually.h"
#include "vorn_common/s3/blocking.h"
#include "vorn_common/s3/client.h"
#include "vorn_system/async/blocking_pool.h"
#include "vorn_system/async/join.h"

namespace vorn::worker_node_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Bounds the cases give end_runtime where a job must be waited for: far
// longer than any of their jobs needs once its pool's end has begun.
constexpr ExitBounds kPatient{60s, 10s};

std::shared_ptr<system::async::BlockingPool> start_node_pool() {
  auto started = system::async::BlockingPool::start(2, "blocking");
  EXPECT_TRUE(started.ok());
  return std::move(started).value();
}

bool logged(const vorn::testing::LogCapture& logs, const std::string& needle) {
  for (const auto& l : logs.lines()) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Runs `runtime` on a thread of its own until `started` holds (at most
// 60 s), then stops it as main's runtime stops: no task runs afterwards.
// Gives whether `started` held.
bool run_then_stop(asio::io_context& runtime, const std::function<bool()>& started) {
  auto work = asio::make_work_guard(runtime);
  std::thread runner([&] { runtime.run(); });
  const bool held = vorn::testing::eventually(started, 60s);
  runtime.stop();
  runner.join();
  return held;
}

// What one job saw, in the frame of the task that awaits it.
struct Seen {
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
};

// A job of each of the three pools, each held until its pool's end has
// begun: end_runtime waits for all three, and their tasks' frames are
// still there when the jobs write to them and resume them.
TEST(ProcessEnd, AJobOfEachPoolThatEndsOnceItsPoolEndsIsWaitedFor) {
  std::shared_ptr<system::async::BlockingPool> node_pool = start_node_pool();
  // A client given no pool of its own does its file work on the library's.
  const auto client = std::make_shared<const common::s3::S3Client>(common::s3::S3ClientOptions{});
  ASSERT_TRUE(common::s3::library_blocking_pool());

  std::atomic<bool> let_go{false};
  auto hold = [&let_go](auto ending, Seen& seen) {
    seen.started = true;
    while (!ending() && !let_go) std::this_thread::sleep_for(1ms);
    seen.ended = true;
  };
  Seen on_files, on_node, on_status;
  auto file_task = [&]() -> asio::awaitable<void> {
    // The job reads and writes this frame, as an upload's hash pass does.
    std::optional<int> frame_value;
    auto files = common::s3::library_blocking_pool();
    auto job = [&]() -> base::Status {
      hold([&] { return files->closing(); }, on_files);
      frame_value = 1;
      return base::ok_status();
    };
    (void)co_await common::s3::run_blocking(client->blocking_pool(), std::move(job));
  };
  auto node_task = [&]() -> asio::awaitable<void> {
    std::optional<int> frame_value;
    auto handle = node_pool->spawn([&] {
      hold([&] { return node_pool->closing(); }, on_node);
      frame_value = 1;
    });
    (void)co_await system::async::join_through_abort(handle);
  };
  // A status route's job, as the metrics route awaits its encoding.
  auto status_task = [&]() -> asio::awaitable<void> {
    std::optional<int> frame_value;
    auto job = [&]() -> asio::awaitable<void> {
      hold([] { return status_server::own_blocking_pool_ending(); }, on_status);
      frame_value = 1;
      co_return;
    };
    co_await asio::co_spawn(status_server::own_blocking_pool(), job(), asio::use_awaitable);
  };

  auto runtime = std::make_unique<asio::io_context>();
  asio::co_spawn(*runtime, file_task(), asio::detached);
  asio::co_spawn(*runtime, node_task(), asio::detached);
  asio::co_spawn(*runtime, status_task(), asio::detached);
  const bool all_started =
      run_then_stop(*runtime, [&] { return on_files.started && on_node.started && on_status.started; });
  if (!all_started) let_go = true;
  ASSERT_TRUE(all_started) << "the jobs did not start within 60 s";

  vorn::testing::LogCapture logs;
  end_runtime(std::move(runtime), *node_pool, kPatient);
  EXPECT_TRUE(on_files.ended) << "the S3 client's file job was still under way after the end";
  EXPECT_TRUE(on_node.ended) << "the node's job was still under way after the end";
  EXPECT_TRUE(on_status.ended) << "the status server's job was still under way after the end";
  EXPECT_TRUE(logged(logs, "waiting for 2 blocking jobs still under way")) << "the node's and the files' job";
  EXPECT_FALSE(logged(logs, "still under way at exit"));
  let_go = true;
  EXPECT_TRUE(vorn::testing::eventually([&] { return on_files.ended && on_node.ended && on_status.ended; }, 60s));
}

// A job that never ends (a heap profile's child that never exits, a merge,
// a hash pass) holds neither pool's end past its bound: end_runtime
// returns, says what it left, and the job runs on beside it.
TEST(ProcessEnd, AJobThatNeverEndsHoldsTheEndOnlyForItsBound) {
  std::shared_ptr<system::async::BlockingPool> node_pool = start_node_pool();
  std::atomic<bool> let_go{false};
  Seen on_node, on_status;
  auto hold = [&let_go](Seen& seen) {
    seen.started = true;
    while (!let_go) std::this_thread::sleep_for(1ms);
    seen.ended = true;
  };
  auto node_task = [&]() -> asio::awaitable<void> {
    auto handle = node_pool->spawn([&] { hold(on_node); });
    (void)co_await system::async::join_through_abort(handle);
  };
  auto status_task = [&]() -> asio::awaitable<void> {
    auto job = [&]() -> asio::awaitable<void> {
      hold(on_status);
      co_return;
    };
    co_await asio::co_spawn(status_server::own_blocking_pool(), job(), asio::use_awaitable);
  };
  auto runtime = std::make_unique<asio::io_context>();
  asio::co_spawn(*runtime, node_task(), asio::detached);
  asio::co_spawn(*runtime, status_task(), asio::detached);
  const bool both_started = run_then_stop(*runtime, [&] { return on_node.started && on_status.started; });
  if (!both_started) let_go = true;
  ASSERT_TRUE(both_started) << "the jobs did not start within 60 s";

  vorn::testing::LogCapture logs;
  auto ended = std::async(std::launch::async, [&] { end_runtime(std::move(runtime), *node_pool, {1s, 1s}); });
  // Generous beside the 2 s of bounds: a wait with no bound never returns.
  const bool returned = ended.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the end waited on a job that never ends";
  EXPECT_FALSE(on_node.ended);
  EXPECT_FALSE(on_status.ended);
  EXPECT_TRUE(logged(logs, "1 blocking jobs still under way at exit, left running"));
  EXPECT_TRUE(logged(logs, "the status server's own pool still has a job under way at exit, left running"));
  let_go = true;
  EXPECT_TRUE(vorn::testing::eventually([&] { return on_node.ended && on_status.ended; }, 60s));
}

}  // namespace
}  // namespace vorn::worker_node_server
