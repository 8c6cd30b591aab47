// Tasks: coroutines started on the runtime with a join handle that can be
// awaited and aborted.
//
// Each task runs on a strand of its own, so that an abort (a cancellation
// emitted from whatever thread calls abort()) is delivered between two steps
// of the task and never races one. The abort reaches the task at its next
// wait point: a timer, a channel send or receive, a lock, and every S3 and
// gRPC wait, since they all take the awaiting coroutine's cancellation slot
// (the gRPC bridge turns it into TryCancel).
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "vorn_system/async/join.h"

namespace vorn::system::async {

namespace detail {

// The panic text of whatever escaped a task or job.
inline std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// An escape is a cancellation only when the owner asked for one and what
// escaped is the aborted wait itself; anything else is a panic.
template <typename T>
JoinError join_error_of(const JoinState<T>& state, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == boost::asio::error::operation_aborted && state.abort_requested()) {
      return JoinError::cancelled(state.id());
    }
  } catch (...) {
  }
  return JoinError::panicked(state.id(), exception_text(e));
}

// The task's hold on its state, kept in the task's frame as a parameter.
// It ends the state as cancelled when the frame is destroyed before the task
// ended: a runtime that is destroyed destroys the tasks still in it without
// resuming them, also those whose first step has not run. A joiner parked in
// the state would otherwise stay there for good, and since the joiner's own
// frame holds the handle, and so the state, neither would ever be freed: a
// task that joins a task that joins a sleeping one keeps the whole chain,
// with all it owns, past the runtime's end. Ended, the state lets its joiner
// go: woken on a runtime that still runs, or destroyed with one that is
// being destroyed (which may destroy it, and so its own hold, in this call).
template <typename T>
class TaskHold {
 public:
  explicit TaskHold(std::shared_ptr<JoinState<T>> state) : state_(std::move(state)) {}
  // The frame's copy of the parameter is moved from the caller's, which then
  // holds nothing.
  TaskHold(TaskHold&&) noexcept = default;
  TaskHold& operator=(TaskHold&&) = delete;
  TaskHold(const TaskHold&) = delete;
  TaskHold& operator=(const TaskHold&) = delete;
  // The task's last step has finished the state, unless the frame went first.
  // The state outlives the finish: this hold lets it go only afterwards.
  ~TaskHold() {
    if (state_ && !state_->finished()) state_->finish(JoinError::cancelled(state_->id()));
  }

  JoinState<T>& operator*() const { return *state_; }
  JoinState<T>* operator->() const { return state_.get(); }

 private:
  std::shared_ptr<JoinState<T>> state_;
};

template <typename T>
boost::asio::awaitable<void> run_task(TaskHold<T> state, boost::asio::awaitable<T> body) {
  std::optional<JoinResult<T>> out;
  std::exception_ptr escaped;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      out.emplace();
    } else {
      out.emplace(co_await std::move(body));
    }
  } catch (...) {
    escaped = std::current_exception();
  }
  if (escaped) out.emplace(join_error_of(*state, escaped));
  state->finish(std::move(*out));
}

}  // namespace detail

// Starts `body` on a fresh strand of `ex` and gives its handle. The task owns
// what `body` captured; it runs on after the handle is dropped.
template <typename T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body) {
  boost::asio::any_io_executor strand = boost::asio::make_strand(ex);
  auto state = std::make_shared<detail::JoinState<T>>();
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  // The emit runs on the task's strand and only while the task has not
  // finished: after its end nothing may be called through the slot.
  state->set_abort([strand, signal, weak = std::weak_ptr<detail::JoinState<T>>(state)] {
    boost::asio::post(strand, [signal, weak] {
      auto s = weak.lock();
      if (s && !s->finished()) signal->emit(boost::asio::cancellation_type::all);
    });
  });
  boost::asio::co_spawn(strand, detail::run_task(detail::TaskHold<T>(state), std::move(body)),
                        boost::asio::bind_cancellation_slot(signal->slot(),
                                                            [signal](std::exception_ptr) {}));
  return JoinHandle<T>(std::move(state));
}

}  // namespace vorn::system::async
