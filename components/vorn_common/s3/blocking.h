// Runs a plain function on the blocking pool and resumes the awaiting
// coroutine on its own executor, so runtime threads never wait for the disk.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::common::s3 {

// `f` must not throw; whatever it captures by reference must outlive the await.
// A closure that owns what it captures must be a named variable moved in, not
// a lambda written inside the co_await: g++ 12 destroys a closure temporary of
// a co_await expression twice.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool, F f) {
  using R = std::invoke_result_t<F&>;
  // `f` stays in this frame and the job holds a plain pointer to it: g++ 12
  // destroys some temporaries of a co_await expression twice, and a closure
  // moved into one was destroyed twice with them (a double free for any
  // closure owning a string, a shared pointer or a file).
  F* fp = &f;
  auto job = [fp]() -> boost::asio::awaitable<std::optional<R>> { co_return (*fp)(); };
  // co_spawn needs a default-constructible result, which Result<T> is not.
  // No cancellation is handed to the job: `f` cannot be interrupted, and
  // Asio's co_spawn, cancelled while its coroutine ran, throws from its last
  // hop back on the pool thread, where nothing catches it (the process ended
  // when a task was aborted during a walk of a fragment's files). An abort of
  // the caller is seen at its next wait, once `f` has returned.
  std::optional<R> out = co_await boost::asio::co_spawn(
      pool, job, boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  co_return std::move(*out);
}

}  // namespace vorn::common::s3

namespace vorn::common::s3 {

// Runs `task` on `ex`, a strand, and resumes the caller on its own executor
// with the result. A cancellation of the caller reaches `task`.
//
// The cancellation is forwarded by hand: co_spawn's own forwarding posts a
// raw pointer to its signal onto `ex`, and when the task ends before that
// post runs, the signal is already gone (a use-after-free seen when a task is
// aborted during a request). Here the signal is shared, and the forwarding
// runs on `ex` and only while the task has not ended, which it notes on `ex`
// too; on `ex` co_spawn's own hop is then inline.
template <typename T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor ex, boost::asio::awaitable<T> task) {
  struct Forward {
    boost::asio::cancellation_signal signal;
    bool done = false;  // touched on `ex` only
  };
  auto forward = std::make_shared<Forward>();
  auto wrap = [](boost::asio::awaitable<T> t, std::shared_ptr<Forward> f)
      -> boost::asio::awaitable<std::optional<T>> {
    // Once `t` has ended, co_spawn's hop back to the caller must not throw
    // for a cancellation that came meanwhile (on `ex` nothing would catch
    // it): the task's own end already says whether it was aborted.
    std::optional<T> out;
    std::exception_ptr failed;
    try {
      out.emplace(co_await std::move(t));
    } catch (...) {
      failed = std::current_exception();
    }
    f->done = true;
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (failed) std::rethrow_exception(failed);
    co_return out;
  };
  boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
  boost::asio::cancellation_slot outer = cs.slot();
  if (outer.is_connected()) {
    outer.assign([forward, ex](boost::asio::cancellation_type type) {
      boost::asio::dispatch(ex, [forward, type] {
        if (!forward->done) forward->signal.emit(type);
      });
    });
  }
  std::optional<T> out = co_await boost::asio::co_spawn(
      ex, wrap(std::move(task), forward),
      boost::asio::bind_cancellation_slot(forward->signal.slot(), boost::asio::use_awaitable));
  if (outer.is_connected()) outer.clear();
  co_return std::move(*out);
}

}  // namespace vorn::common::s3
