// The Asio runtime that tests of coroutine code run on: one io_context run by a
// few threads, and a bounded way to run a coroutine to its end from the test
// thread.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace vorn::testing {

class TestRuntime {
 public:
  explicit TestRuntime(int threads = 2) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestRuntime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the runtime and waits for its result at most `bound`;
  // nullopt when it did not end in time (the test has then failed).
  template <typename T>
  std::optional<T> run(boost::asio::awaitable<T> task,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    return wait(boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future), bound);
  }

  // As `run`, with the task connected to `signal`, so that the test can cancel
  // it (emit on the runtime with `cancel`).
  // Such tasks run on one strand of the runtime, and `cancel` emits on that
  // strand: an emit must never run beside a step of the task it cancels.
  template <typename T>
  std::future<T> spawn(boost::asio::awaitable<T> task, boost::asio::cancellation_signal& signal) {
    return boost::asio::co_spawn(
        cancellable_, std::move(task),
        boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  }

  // Emits a cancellation on `signal` on the strand where the task connected
  // to it runs.
  void cancel(boost::asio::cancellation_signal& signal) {
    boost::asio::post(cancellable_, [&signal] { signal.emit(boost::asio::cancellation_type::all); });
  }

  template <typename T>
  static std::optional<T> wait(std::future<T> f, std::chrono::milliseconds bound) {
    if (f.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::strand<boost::asio::io_context::executor_type> cancellable_{boost::asio::make_strand(io_)};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vorn::testing
