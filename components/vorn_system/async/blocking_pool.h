// The blocking pool: a fixed number of threads for work that blocks (engine
// calls, file work, finalizing a fragment), awaited from tasks with the same
// join results as tasks. Its size is fixed when it starts, so a burst of jobs
// queues instead of starting threads without limit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "thread_runtime/thread_runtime.h"
#include "vorn_system/async/blocking_runner.h"
#include "vorn_system/async/join.h"
#include "vorn_system/async/task.h"

namespace vorn::system::async {

class BlockingPool final : public BlockingRunner {
 public:
  // Starts `threads` threads named "<name>-<i>" through the thread runtime,
  // which keeps the full name. Fails when a thread cannot be started (those
  // already started are stopped again). Precondition: threads >= 1.
  static base::Result<std::unique_ptr<BlockingPool>> start(size_t threads, std::string name);

  // Closes the pool (see close).
  ~BlockingPool() override;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `f` and gives its handle: join gives what `f` returned, or a panic
  // for an escaping exception. An abort only stops a job that has not
  // started; a running one cannot be interrupted.
  template <typename F>
  JoinHandle<std::invoke_result_t<F&>> spawn(F f) {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::JoinState<R>>();
    // A job aborted before it starts is dropped when its turn comes.
    state->set_abort([] {});
    submit([state, f = std::move(f)](bool run) mutable {
      if (!run || !state->begin()) {
        state->finish(JoinError::cancelled(state->id()));
        return;
      }
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          state->finish(JoinResult<R>());
        } else {
          state->finish(f());
        }
      } catch (...) {
        state->finish(JoinError::panicked(state->id(), detail::exception_text(std::current_exception())));
      }
    });
    return JoinHandle<R>(std::move(state));
  }

  // Queues a plain job (BlockingRunner): run in turn like a spawned one,
  // dropped unstarted by close.
  void post(Job job) override { submit(std::move(job)); }

  // Runs `f` on the pool and waits for its result (see spawn). An abort of
  // the awaiting task ends the wait; the job itself runs on, detached.
  template <typename F>
  boost::asio::awaitable<JoinResult<std::invoke_result_t<F&>>> run(F f) {
    co_return co_await spawn(std::move(f)).join();
  }

  // Jobs not yet started end as cancelled, later ones at once, and running
  // ones are waited for, however long they take: once it returns no job
  // runs. Idempotent. Precondition: not called from one of the pool's own
  // threads.
  void close();

  // close, but waits at most `bound` for the running jobs, and gives how
  // many still run then (0: the pool has ended as close leaves it). A job
  // left running goes on on its thread and the pool stays joinable: its
  // destructor (or a later close) waits for it. The process's end uses
  // this, so that a job that never ends cannot hold the exit.
  size_t close_within(std::chrono::steady_clock::duration bound);

  // Whether close has begun: from then on a new job ends at once.
  bool closing() const;

  // Jobs running now (for the stop's log).
  size_t running() const { return running_.load(std::memory_order_relaxed); }
  // Jobs waiting for a thread now.
  size_t queued() const;

  size_t threads() const { return thread_count_; }

 private:
  BlockingPool() = default;
  void submit(Job job);
  void work();
  // Marks the pool closing and ends the queued jobs unstarted.
  void begin_close();
  // Joins the threads once no job runs (waiting at most `bound`, when one
  // is given); false if the bound passed first.
  bool join_when_idle(std::optional<std::chrono::steady_clock::duration> bound);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Signalled when a job ends once the pool is closing, for close's wait.
  std::condition_variable idle_cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  // Changed under mu_ (read without it by running()): a job counts from the
  // moment it leaves the queue, so close never misses one about to start.
  std::atomic<size_t> running_{0};
  size_t thread_count_ = 0;
  std::vector<thread_runtime::JoinHandle> threads_;
};

}  // namespace vorn::system::async
