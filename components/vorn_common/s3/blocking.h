// Runs a plain function on a blocking runner and resumes the awaiting
// coroutine on its own executor, so runtime threads never wait for the disk.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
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

#include "base/error.h"
#include "vorn_system/async/blocking_runner.h"
#include "vorn_system/async/detail/wake.h"
#include "vorn_system/async/task.h"

namespace vorn::common::s3 {

// `f` gives a base::Result or base::Status; whatever it captures by
// reference must outlive the await. A job the runner drops unstarted (it
// has closed: the process is stopping) gives a kCancelled error instead,
// and an exception escaping `f` a kInternal one; `pool` empty, a kInternal
// one. A closure that owns what it captures must be a named variable moved
// in, not a lambda written inside the co_await: g++ 12 destroys a closure
// temporary of a co_await expression twice.
//
// The wait is deaf to aborts of the caller: `f` reads and writes the
// caller's frame and cannot be interrupted, so the await ends only once `f`
// has returned (or was dropped), and an abort that came meanwhile is seen
// at the caller's next wait. An abort that came before is seen here, before
// anything is queued.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(std::shared_ptr<system::async::BlockingRunner> pool,
                                                              F f) {
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_constructible_v<R, base::Error>, "run_blocking's function gives a Result or a Status");
  if (!pool) co_return R(base::Error(base::ErrorKind::kInternal, "no blocking pool for the S3 client's file work"));
  // `f` stays in this frame and the job holds a plain pointer to it: g++ 12
  // destroys some temporaries of a co_await expression twice, and a closure
  // moved into one was destroyed twice with them (a double free for any
  // closure owning a string, a shared pointer or a file).
  F* fp = &f;
  std::optional<R> out;
  // The job is queued by the suspension itself, so an abort seen at the
  // co_await throws before anything runs; nothing is put in the caller's
  // cancellation slot, so a later one cannot end the wait.
  (void)co_await system::async::detail::suspend([&](system::async::detail::WakeHandler h) {
    auto waiter = std::make_shared<system::async::detail::WakeHandler>(std::move(h));
    pool->post([fp, &out, waiter](bool run) {
      if (run) {
        try {
          out.emplace((*fp)());
        } catch (...) {
          out.emplace(base::Error(base::ErrorKind::kInternal,
                                  "a blocking job of the S3 client threw: " +
                                      system::async::detail::exception_text(std::current_exception())));
        }
      }
      system::async::detail::wake(std::move(*waiter));
    });
  });
  if (!out) {
    co_return R(base::Error(base::ErrorKind::kCancelled,
                            "the S3 client's blocking pool has closed (the process is stopping): the job was not run"));
  }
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
