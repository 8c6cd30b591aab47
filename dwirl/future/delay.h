// Timer futures on a `quaro_util::timer` timer: a delay until a deadline,
// and a timeout that races a future against one.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/result.h"
#include "dwirl/future/waker.h"
#include "quaro_util/timer/timer.h"

namespace dwirl::future {

// Ready once the timer's clock reaches `deadline`; ready with the error at
// once when the timer is gone. The registration is made on first poll and
// cancelled when the future is dropped.
class DelayFuture {
 public:
  DelayFuture(quaro_util::timer::TimerHandle timer, quaro_util::timer::MonoInstant deadline)
      : timer_(std::move(timer)), deadline_(deadline) {}

  Poll<vorn::base::Status> poll(Context& cx) {
    if (!delay_) {
      auto d = timer_.delay(deadline_);
      if (!d.ok()) return Poll<vorn::base::Status>::ready(std::move(d).error());
      delay_.emplace(std::move(d).value());
    }
    if (delay_->is_fired()) return Poll<vorn::base::Status>::ready({});
    // on_fire replaces the earlier waker, so only the latest poll's is woken.
    delay_->on_fire([w = cx.waker()] { w.wake_by_ref(); });
    return Pending;
  }

 private:
  quaro_util::timer::TimerHandle timer_;
  quaro_util::timer::MonoInstant deadline_;
  std::optional<quaro_util::timer::Delay> delay_;
};

inline DelayFuture delay_for(quaro_util::timer::TimerHandle timer, std::chrono::milliseconds span) {
  return DelayFuture(std::move(timer), std::chrono::steady_clock::now() + span);
}

// What a timeout yields: the future's output, or nothing when the deadline
// came first. A void output reads as std::monostate.
template <typename F>
using TimeoutOutput =
    std::optional<std::conditional_t<std::is_void_v<FutureOutput<F>>, std::monostate, FutureOutput<F>>>;

// Polls `f` first, then the delay. When the delay wins, `f` is dropped at
// once (not when the timeout itself goes), so whatever it holds, such as a
// reply slot, is released with it. A timer that is gone counts as a passed
// deadline: a wait is never unbounded by accident.
template <Future F>
class Timeout {
 public:
  Timeout(F f, DelayFuture delay) : f_(std::move(f)), delay_(std::move(delay)) {}

  Poll<TimeoutOutput<F>> poll(Context& cx) {
    auto p = f_->poll(cx);
    if (p.is_ready()) {
      f_.reset();
      if constexpr (std::is_void_v<FutureOutput<F>>) {
        p.take();
        return Poll<TimeoutOutput<F>>::ready(std::monostate{});
      } else {
        return Poll<TimeoutOutput<F>>::ready(p.take());
      }
    }
    if (delay_.poll(cx).is_pending()) return Pending;
    f_.reset();
    return Poll<TimeoutOutput<F>>::ready(std::nullopt);
  }

 private:
  std::optional<F> f_;
  DelayFuture delay_;
};

// Precondition: the timeout is not polled again once ready.
template <Future F>
Timeout<F> timeout(F f, quaro_util::timer::TimerHandle timer, std::chrono::milliseconds span) {
  return Timeout<F>(std::move(f), delay_for(std::move(timer), span));
}

}  // namespace dwirl::future
