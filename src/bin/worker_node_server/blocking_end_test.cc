// The process's end in main's order: the runtime stops while tasks await a
// job of the S3 client's file pool, of the node's pool and of the status
// server's own pool, then the blocking work ends, then the runtime is
// destroyed. Each job is let go only once the end of its pool has begun
// (or, should that never come, once the runtime is gone), so a job that
// outlived the runtime would finish into a destroyed runtime: the test
// fails then, and the ASan build reports the use after free.
//
// It ends process-wide pools: the test has its own binary.
#include "blocking_end.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/result.h"
#include "status_server/status_server.h"
#include "testing/runtime/eventually.h"
#include "vorn_common/s3/blocking.h"
#include "vorn_common/s3/client.h"
#include "vorn_system/async/blocking_pool.h"
#include "vorn_system/async/join.h"

namespace vorn::worker_node_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What one job saw, in the frame of the task that awaits it.
struct Seen {
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
};

TEST(BlockingEnd, NoJobOfEitherPoolOutlivesTheRuntime) {
  auto started = system::async::BlockingPool::start(2, "blocking");
  ASSERT_TRUE(started.ok());
  std::shared_ptr<system::async::BlockingPool> node_pool = std::move(*started);
  // A client given no pool of its own does its file work on the library's.
  const auto client = std::make_shared<const common::s3::S3Client>(common::s3::S3ClientOptions{});
  const std::shared_ptr<system::async::BlockingPool> files = common::s3::library_blocking_pool();
  ASSERT_TRUE(files);

  std::atomic<bool> runtime_gone{false};
  // Each job runs until its pool's close has begun or the runtime is gone.
  auto hold = [&runtime_gone](const system::async::BlockingPool& pool, Seen& seen) {
    seen.started = true;
    while (!pool.closing() && !runtime_gone) std::this_thread::sleep_for(1ms);
    seen.ended = true;
  };
  Seen on_files, on_node, on_status;
  auto file_task = [](std::shared_ptr<const common::s3::S3Client> client, const system::async::BlockingPool& files,
                      Seen& seen, decltype(hold) hold) -> asio::awaitable<void> {
    // The job reads and writes this frame, as an upload's hash pass does.
    std::optional<int> frame_value;
    auto job = [&]() -> base::Status {
      hold(files, seen);
      frame_value = 1;
      return base::ok_status();
    };
    (void)co_await common::s3::run_blocking(client->blocking_pool(), std::move(job));
  };
  auto node_task = [](std::shared_ptr<system::async::BlockingPool> pool, Seen& seen,
                      decltype(hold) hold) -> asio::awaitable<void> {
    std::optional<int> frame_value;
    auto handle = pool->spawn([&] {
      hold(*pool, seen);
      frame_value = 1;
    });
    (void)co_await system::async::join_through_abort(handle);
  };

  // A status route's job, as the metrics route awaits its encoding.
  auto status_task = [](Seen& seen, std::atomic<bool>& runtime_gone) -> asio::awaitable<void> {
    std::optional<int> frame_value;
    auto job = [&]() -> asio::awaitable<void> {
      seen.started = true;
      while (!status_server::own_blocking_pool_ending() && !runtime_gone) std::this_thread::sleep_for(1ms);
      frame_value = 1;
      seen.ended = true;
      co_return;
    };
    co_await asio::co_spawn(status_server::own_blocking_pool(), job(), asio::use_awaitable);
  };

  auto runtime = std::make_unique<asio::io_context>();
  asio::co_spawn(*runtime, file_task(client, *files, on_files, hold), asio::detached);
  asio::co_spawn(*runtime, node_task(node_pool, on_node, hold), asio::detached);
  asio::co_spawn(*runtime, status_task(on_status, runtime_gone), asio::detached);
  auto work = asio::make_work_guard(*runtime);
  std::thread runner([&] { runtime->run(); });
  const bool all_started =
      vorn::testing::eventually([&] { return on_files.started && on_node.started && on_status.started; }, 60s);
  runtime->stop();
  runner.join();
  ASSERT_TRUE(all_started) << "the jobs did not start within 60 s";

  end_blocking_jobs(*node_pool);
  EXPECT_TRUE(on_files.ended) << "the S3 client's file job was still under way after the blocking work ended";
  EXPECT_TRUE(on_node.ended) << "the node's job was still under way after the blocking work ended";
  EXPECT_TRUE(on_status.ended) << "the status server's job was still under way after the blocking work ended";
  work.reset();
  runtime.reset();
  runtime_gone = true;
  // Lets a job that outlived the runtime end (and be seen doing so) rather
  // than hang the pools' destruction.
  EXPECT_TRUE(vorn::testing::eventually([&] { return on_files.ended && on_node.ended && on_status.ended; }, 60s));
}

}  // namespace
}  // namespace vorn::worker_node_server
