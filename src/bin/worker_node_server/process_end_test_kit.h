// What the process-end tests share: the node's pool, the runtime run and
// stopped in main's order, what a job saw, and a look at the log. (Code
// outside tests includes nothing of testing/, so neither does this.)
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "process_end.h"
#include "vorn_system/async/blocking_pool.h"

namespace vorn::worker_node_server::test_kit {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Bounds the cases give end_runtime where a job must be waited for: far
// longer than any of their jobs needs once its pool's end has begun.
inline constexpr ExitBounds kPatient{60s, 10s};

inline std::shared_ptr<system::async::BlockingPool> start_node_pool() {
  auto started = system::async::BlockingPool::start(2, "blocking");
  EXPECT_TRUE(started.ok());
  return std::move(started).value();
}

// Whether one of `lines` (a LogCapture's) holds `needle`.
inline bool logged(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Runs `runtime` on a thread of its own while `wait` (a bounded wait for
// the tasks to get where the case wants them) runs on the caller's, then
// stops it as main's runtime stops: no task runs afterwards. Gives what
// `wait` gave.
inline bool run_then_stop(asio::io_context& runtime, const std::function<bool()>& wait) {
  auto work = asio::make_work_guard(runtime);
  std::thread runner([&] { runtime.run(); });
  const bool held = wait();
  runtime.stop();
  runner.join();
  return held;
}

// What one job saw, in the frame of the task that awaits it.
struct Seen {
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
};

}  // namespace vorn::worker_node_server::test_kit
