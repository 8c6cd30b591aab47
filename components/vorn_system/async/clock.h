// The one source of sleeps and elapsed time for the services. Services take a
// `Clock&` (the process's `steady_clock()` in production) so that a test can
// hand them a `ManualClock`, whose sleeps return at once and are recorded:
// back-off sequences are then asserted without waiting for them.
//
// There is deliberately no blocking sleep here: a blocking pause on a
// runtime thread stalls every task that shares the thread.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vorn::system::async {

using MonoTime = std::chrono::steady_clock::time_point;
using Span = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;

  // The current monotonic reading.
  virtual MonoTime now() const = 0;
  // Suspends the calling coroutine for `span` (at once when <= 0). An abort
  // of the task ends the wait by throwing the aborted-wait error.
  virtual boost::asio::awaitable<void> sleep(Span span) = 0;
  // Suspends until `deadline`; see sleep().
  boost::asio::awaitable<void> sleep_until(MonoTime deadline) { return sleep(deadline - now()); }

  // Time since `earlier`, never negative.
  Span elapsed_since(MonoTime earlier) const {
    auto d = now() - earlier;
    return d < Span::zero() ? Span::zero() : std::chrono::duration_cast<Span>(d);
  }
};

// The process's clock: std::chrono::steady_clock and Asio timers on the
// awaiting task's executor.
Clock& steady_clock();

// A clock for tests: time stands still unless advanced, and a sleep records
// its span, moves the time on by it and returns after one trip through the
// executor (so it is still a wait point an abort can reach). Thread-safe.
class ManualClock : public Clock {
 public:
  ManualClock() : now_(MonoTime() + std::chrono::hours(1)) {}

  MonoTime now() const override;
  boost::asio::awaitable<void> sleep(Span span) override;

  // Moves the time on without a sleep (time spent busy).
  void advance(Span span);
  // Every sleep's requested span so far, in call order (negative spans as 0).
  std::vector<Span> sleeps() const;

 private:
  mutable std::mutex mu_;
  MonoTime now_;
  std::vector<Span> sleeps_;
};

}  // namespace vorn::system::async
