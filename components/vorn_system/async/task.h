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

template <typename T>
boost::asio::awaitable<void> run_task(std::shared_ptr<JoinState<T>> state,
                                      boost::asio::awaitable<T> body) {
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
  boost::asio::co_spawn(strand, detail::run_task(state, std::move(body)),
                        boost::asio::bind_cancellation_slot(signal->slot(),
                                                            [signal](std::exception_ptr) {}));
  return JoinHandle<T>(std::move(state));
}

}  // namespace vorn::system::async
