// The process's end in main's order, through the function main calls last,
// while a job of the node's pool and one of the status server's pool never
// end: the end is bounded whatever they do.
//
// Each case ends process-wide pools (the status server's pool cannot start
// again), so each has a binary of its own; repeated in one process, it
// meets its pools already closed.
#include "process_end.h"
#include "process_end_test_kit.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "status_server/status_server.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/eventually.h"
#include "vorn_system/async/blocking_pool.h"
#include "vorn_system/async/join.h"

namespace vorn::worker_node_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using namespace test_kit;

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
  const bool both_started = run_then_stop(
      *runtime, [&] { return vorn::testing::eventually([&] { return on_node.started && on_status.started; }, 60s); });
  if (!both_started) {
    // A job that starts late must still find its runtime.
    let_go = true;
    end_runtime(std::move(runtime), *node_pool, kPatient);
    FAIL() << "the jobs did not start within 60 s";
  }

  vorn::testing::LogCapture logs;
  auto ended = std::async(std::launch::async, [&] { end_runtime(std::move(runtime), *node_pool, {1s, 1s}); });
  // Generous beside the 2 s of bounds: a wait with no bound never returns.
  const bool returned = ended.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the end waited on a job that never ends";
  EXPECT_FALSE(on_node.ended);
  EXPECT_FALSE(on_status.ended);
  EXPECT_TRUE(logged(logs.lines(), "1 blocking jobs still under way at exit, left running"));
  EXPECT_TRUE(logged(logs.lines(), "the status server's own pool still has a job under way at exit, left running"));
  let_go = true;
  EXPECT_TRUE(vorn::testing::eventually([&] { return on_node.ended && on_status.ended; }, 60s));
}

}  // namespace
}  // namespace vorn::worker_node_server
