// The process's end in main's order, through the function main calls last:
// the runtime stops while tasks still wait on a blocking job of each pool,
// then end_runtime. Nothing may complete into freed memory (the ASan build
// reports it). The case of a job that never ends is process_end_bound_test.cc,
// of a gRPC answer that comes after the end process_end_answer_test.cc.
//
// Each case ends process-wide pools (the status server's pool cannot start
// again), so each has a binary of its own; repeated in one process, it
// meets its pools already closed.
#include "process_end.h"
#include "process_end_test_kit.h"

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

using namespace test_kit;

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
      run_then_stop(*runtime, [&] {
        return vorn::testing::eventually([&] { return on_files.started && on_node.started && on_status.started; },
                                         60s);
      });
  if (!all_started) {
    // A job that starts late must still find its runtime.
    let_go = true;
    end_runtime(std::move(runtime), *node_pool, kPatient);
    FAIL() << "the jobs did not start within 60 s";
  }

  vorn::testing::LogCapture logs;
  end_runtime(std::move(runtime), *node_pool, kPatient);
  EXPECT_TRUE(on_files.ended) << "the S3 client's file job was still under way after the end";
  EXPECT_TRUE(on_node.ended) << "the node's job was still under way after the end";
  EXPECT_TRUE(on_status.ended) << "the status server's job was still under way after the end";
  EXPECT_TRUE(logged(logs.lines(), "waiting for 2 blocking jobs still under way")) << "the node's and the files' job";
  EXPECT_FALSE(logged(logs.lines(), "still under way at exit"));
  let_go = true;
  EXPECT_TRUE(vorn::testing::eventually([&] { return on_files.ended && on_node.ended && on_status.ended; }, 60s));
}

}  // namespace
}  // namespace vorn::worker_node_server
