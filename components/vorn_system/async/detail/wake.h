// How the kit's primitives park a coroutine and wake it again. Every
// primitive keeps its waiters behind its own std::mutex; a waiter is woken by
// posting its completion to the waiter's own executor, never inline, because
// the waker is usually another task's step on another thread and must not run
// foreign code in its stack (or while holding the primitive's lock).
#pragma once

#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace vorn::system::async::detail {

// A parked coroutine's completion with the executor it resumes on. The
// executor is kept apart from the type-erased handler because only the
// coroutine's own executor type can promise a non-blocking post.
class WakeHandler {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  WakeHandler() = default;
  WakeHandler(Handler h, boost::asio::any_io_executor ex) : h_(std::move(h)), ex_(std::move(ex)) {}
  WakeHandler(WakeHandler&&) noexcept = default;
  // Asio 1.81's own move assignment of any_completion_handler copies from an
  // lvalue and recurses without end; moving through a temporary and swapping
  // avoids it.
  WakeHandler& operator=(WakeHandler&& o) noexcept {
    Handler taken(std::move(o.h_));
    h_.swap(taken);
    ex_ = std::move(o.ex_);
    return *this;
  }

  explicit operator bool() const { return static_cast<bool>(h_); }
  // The waiting coroutine's cancellation slot; use it only before the handler
  // is published to other threads.
  boost::asio::cancellation_slot slot() const { return boost::asio::get_associated_cancellation_slot(h_); }

 private:
  friend void wake(WakeHandler handler, boost::system::error_code ec);
  Handler h_;
  boost::asio::any_io_executor ex_;
};

// Resumes a parked coroutine with `ec`, later, on its own executor. The
// cancellation slot is cleared first so that a late abort finds nothing to
// call into.
inline void wake(WakeHandler handler, boost::system::error_code ec = {}) {
  auto ex = std::move(handler.ex_);
  boost::asio::post(ex, [h = std::move(handler.h_), ec]() mutable {
    boost::asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec);
  });
}

// Suspends the calling coroutine. `park(handler)` runs while the coroutine is
// suspended and must either store the handler where a waker or a cancellation
// will find it, or wake it at once. Gives the code the waiter was woken with.
template <typename Park>
boost::asio::awaitable<boost::system::error_code> suspend(Park park) {
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  boost::system::error_code ec;
  auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
  co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&park, &ex](WakeHandler::Handler h) { park(WakeHandler(std::move(h), ex)); }, token);
  co_return ec;
}

// The error an aborted wait ends with, as every Asio operation reports it.
[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Ends the calling task's step when it has been asked to stop. The fast paths
// of sends, receives and locks call it, so that an abort is seen at every
// channel operation and lock, not only at those that have to wait.
inline void throw_if_aborted(const boost::asio::cancellation_state& cs) {
  if (cs.cancelled() != boost::asio::cancellation_type::none) throw_aborted();
}

}  // namespace vorn::system::async::detail
