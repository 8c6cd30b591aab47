// The end of a task or blocking job as its owner sees it: the value it
// returned, or a join error that says whether it was cancelled or panicked.
// A returned error value is a returned value; only an abort that stopped the
// task, or an exception that escaped it, is a join error.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/result.h"
#include "vorn_system/async/detail/wake.h"

namespace vorn::system::async {

class JoinError {
 public:
  static JoinError cancelled(uint64_t task_id) { return JoinError(task_id, true, {}); }
  static JoinError panicked(uint64_t task_id, std::string message) {
    return JoinError(task_id, false, std::move(message));
  }

  bool is_cancelled() const { return cancelled_; }
  bool is_panic() const { return !cancelled_; }
  uint64_t task_id() const { return task_id_; }
  // What the escaping exception said; empty for a cancelled task.
  const std::string& panic_message() const { return message_; }
  // "task 7 was cancelled", or "task 7 panicked with message \"...\"": the
  // text shutdown logs quote for a join failure.
  std::string to_string() const;

 private:
  JoinError(uint64_t id, bool cancelled, std::string message)
      : task_id_(id), cancelled_(cancelled), message_(std::move(message)) {}
  uint64_t task_id_;
  bool cancelled_;
  std::string message_;
};

template <typename T>
using JoinResult = base::Result<T, JoinError>;

namespace detail {

// A process-unique id for each task and blocking job, for join texts.
uint64_t next_task_id();

// What a task or job shares with its handle: the result once it is there,
// the one joiner waiting for it, and how to ask the work to stop.
template <typename T>
class JoinState {
 public:
  JoinState() : id_(next_task_id()) {}
  JoinState(const JoinState&) = delete;
  JoinState& operator=(const JoinState&) = delete;

  uint64_t id() const { return id_; }
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  bool abort_requested() const {
    std::lock_guard lock(mu_);
    return abort_requested_;
  }

  // Installed once by whoever starts the work, before the handle is handed
  // out. Let go when the work ends: it holds the work's executor, which must
  // not outlive its runtime, and a handle may be kept after the runtime is
  // gone.
  void set_abort(std::function<void()> abort) { abort_ = std::move(abort); }

  // A blocking job's start, as its thread takes it: false when an abort came
  // first (the job is dropped), else marks it started. So an abort that
  // finds the job not started knows it never runs.
  bool begin() {
    std::lock_guard lock(mu_);
    if (abort_requested_) return false;
    started_ = true;
    return true;
  }
  bool started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

  // Marks the abort and tells the work, unless it has already ended.
  void request_abort() {
    std::function<void()> abort;
    {
      std::lock_guard lock(mu_);
      if (finished_.load(std::memory_order_relaxed) || abort_requested_) return;
      abort_requested_ = true;
      abort = abort_;  // called outside the lock; the end may let go of abort_ meanwhile
    }
    if (abort) abort();
  }

  // Called once, by the work's last step.
  void finish(JoinResult<T> result) {
    WakeHandler joiner;
    std::function<void()> abort;
    {
      std::lock_guard lock(mu_);
      result_.emplace(std::move(result));
      finished_.store(true, std::memory_order_release);
      abort = std::move(abort_);
      abort_ = nullptr;
      if (joiner_) {
        joiner = std::move(*joiner_);
        joiner_.reset();
      }
    }
    if (joiner) wake(std::move(joiner));
  }

  // Waits for the result and takes it (see JoinHandle::join).
  boost::asio::awaitable<JoinResult<T>> join(std::shared_ptr<JoinState> self) {
    throw_if_aborted(co_await boost::asio::this_coro::cancellation_state);
    {
      std::lock_guard lock(mu_);
      if (result_) co_return take_locked();
    }
    auto ec = co_await suspend([&](WakeHandler h) {
      auto slot = h.slot();
      auto parked = std::make_shared<WakeHandler>();
      if (slot.is_connected()) {
        slot.assign([self, parked](boost::asio::cancellation_type) {
          std::unique_lock lock(self->mu_);
          if (self->joiner_ != parked) return;
          self->joiner_.reset();
          auto handler = std::move(*parked);
          lock.unlock();
          wake(std::move(handler), boost::asio::error::operation_aborted);
        });
      }
      std::unique_lock lock(mu_);
      if (result_) {
        lock.unlock();
        wake(std::move(h));
        return;
      }
      *parked = std::move(h);
      joiner_ = parked;
    });
    if (ec) throw_aborted();
    std::lock_guard lock(mu_);
    co_return take_locked();
  }

 private:
  JoinResult<T> take_locked() {
    JoinResult<T> out = std::move(*result_);
    result_.reset();
    return out;
  }

  const uint64_t id_;
  mutable std::mutex mu_;
  std::atomic<bool> finished_{false};
  bool abort_requested_ = false;
  bool started_ = false;
  std::optional<JoinResult<T>> result_;
  std::shared_ptr<WakeHandler> joiner_;
  std::function<void()> abort_;
};

}  // namespace detail

// The owner's end of a task or blocking job. Move-only; dropping it detaches
// the work, which runs on to its end unobserved. A default-constructed handle
// is only a place to move one into: its other calls are not allowed.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Waits for the end and gives the result. Precondition: a handle that came
  // from spawn; one join at a time, and the result is given once. Aborting
  // the joiner ends only its wait.
  boost::asio::awaitable<JoinResult<T>> join() { return state_->join(state_); }

  // Asks the work to stop: a task at its next wait point, a blocking job only
  // if it has not started. Does nothing once the work has ended.
  void abort() const { state_->request_abort(); }
  // The same abort as a callable for whoever must stop the work but does not
  // own the handle; it keeps the work's bookkeeping alive, not the work.
  std::function<void()> abort_fn() const {
    return [state = state_] { state->request_abort(); };
  }

  bool is_finished() const { return state_->finished(); }
  // A blocking job has begun to run (see JoinState::begin); false for a
  // task, and for good once an abort found it unstarted.
  bool started() const { return state_->started(); }
  uint64_t id() const { return state_->id(); }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

// Joins `h` like `h.join()`, except that an abort of the awaiting task does
// not end the wait early: the task then waits, deaf to further aborts, until
// the work has ended, and only then ends as aborted. For work that cannot be
// interrupted (a blocking job) and writes into what the task's owner frees
// once the task has ended. `on_abort`, when given, is called once the abort
// is seen, before that wait (to drop a job not yet started, or to say that
// the task waits). Precondition: as for `JoinHandle::join`.
template <typename T>
boost::asio::awaitable<JoinResult<T>> join_through_abort(JoinHandle<T>& h,
                                                         const std::function<void()>& on_abort = {}) {
  std::exception_ptr aborted;
  try {
    co_return co_await h.join();
  } catch (...) {
    aborted = std::current_exception();
  }
  if (on_abort) on_abort();
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  (void)co_await h.join();
  std::rethrow_exception(aborted);
}

}  // namespace vorn::system::async
