// A fixed-period ticker: the first tick is due at once, and ticks missed
// while the owner was busy are delivered back to back afterwards, because
// each deadline is the previous one plus the period, never "now" plus it.
#pragma once

#include <cstdlib>

#include <boost/asio/awaitable.hpp>

#include "vorn_system/async/clock.h"

namespace vorn::system::async {

class Ticker {
 public:
  // Precondition: period > 0; `clock` outlives the ticker.
  Ticker(Clock& clock, Span period) : clock_(clock), period_(period), next_(clock.now()) {
    if (period <= Span::zero()) std::abort();
  }

  // Consumes the tick that is due, if one is; never waits.
  bool try_tick() {
    if (clock_.now() < next_) return false;
    next_ += period_;
    return true;
  }

  // Waits for the next tick and consumes it.
  boost::asio::awaitable<void> tick() {
    while (!try_tick()) co_await clock_.sleep_until(next_);
  }

  // When the next tick is due.
  MonoTime deadline() const { return next_; }
  Clock& clock() const { return clock_; }

 private:
  Clock& clock_;
  Span period_;
  MonoTime next_;
};

}  // namespace vorn::system::async
