// The fragment writer's wait: the next channel entry or the next tick,
// whichever is first, entries first when both are ready.
//
// A plain "first of two" (awaitable `||`) that races a receive against a
// timer cancels the loser, and a receive that completed at the same moment is
// thrown away with its entry. Here nothing that consumes races anything: the
// entry is tried first, the tick next, and only a readiness wait (which
// consumes nothing) races the ticker's deadline.
#pragma once

#include <exception>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "vorn_system/async/channel.h"
#include "vorn_system/async/ticker.h"

namespace vorn::system::async {

struct Tick {};
struct ChannelClosed {};

template <typename T>
using Selected = std::variant<T, Tick, ChannelClosed>;

namespace detail {

// The readiness race runs on a strand of its own: a race's loser is cancelled
// from the winner's completion, which is only safe when the two cannot run at
// once, and the caller's executor need not be a strand.
//
// An abort cancels both sides of the race, and `||` then throws "multiple
// exceptions", which the task would report as a panic: an aborted race ends
// with the aborted-wait error instead. Asio's co_spawn, cancelled while this
// ran, also throws from its own last hop unless told not to, where nothing
// catches it: the race's end turns that off.
template <typename T>
boost::asio::awaitable<void> wait_readable_or_deadline(Receiver<T>& rx, Clock& clock, MonoTime deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::exception_ptr failed;
  try {
    co_await (rx.wait_readable() || clock.sleep_until(deadline));
  } catch (...) {
    failed = std::current_exception();
  }
  boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
  const bool aborted = cs.cancelled() != boost::asio::cancellation_type::none;
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (aborted) throw_aborted();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace detail

// The next entry of `rx` if one is queued; else the ticker's due tick; else
// waits for whichever comes first. ChannelClosed once every sender is gone
// and the queue is drained; like an entry, it wins over a due tick. An abort
// throws the aborted-wait error and consumes nothing.
template <typename T>
boost::asio::awaitable<Selected<T>> select_entry_or_tick(Receiver<T>& rx, Ticker& ticker) {
  detail::throw_if_aborted(co_await boost::asio::this_coro::cancellation_state);
  for (;;) {
    auto entry = rx.try_recv();
    if (entry.ok()) co_return Selected<T>(std::in_place_index<0>, std::move(entry).value());
    if (entry.error() == TryRecvError::kClosed) co_return Selected<T>(std::in_place_index<2>);
    if (ticker.try_tick()) co_return Selected<T>(std::in_place_index<1>);
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_await boost::asio::co_spawn(
        strand, detail::wait_readable_or_deadline(rx, ticker.clock(), ticker.deadline()),
        boost::asio::use_awaitable);
  }
}

}  // namespace vorn::system::async
