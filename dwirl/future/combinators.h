// Small futures to build tasks from.
#pragma once

#include <utility>

#include "dwirl/future/waker.h"

namespace dwirl::future {

// A future from a function `Poll<T>(Context&)`, called on every poll. The
// function must keep the context's waker when it answers pending.
template <typename F>
class PollFn {
 public:
  explicit PollFn(F f) : f_(std::move(f)) {}
  auto poll(Context& cx) { return f_(cx); }

 private:
  F f_;
};

template <typename F>
PollFn<F> poll_fn(F f) {
  return PollFn<F>(std::move(f));
}

// Pending once, after waking its own waker; ready on the next poll. Lets other
// work of the same worker run in between.
class YieldNow {
 public:
  Poll<void> poll(Context& cx) {
    if (yielded_) return Poll<void>::ready();
    yielded_ = true;
    cx.waker().wake_by_ref();
    return Pending;
  }

 private:
  bool yielded_ = false;
};

inline YieldNow yield_now() { return {}; }

// Ready at once with `value`.
template <typename T>
class Ready {
 public:
  explicit Ready(T value) : value_(std::move(value)) {}
  Poll<T> poll(Context&) { return Poll<T>::ready(std::move(value_)); }

 private:
  T value_;
};

template <typename T>
Ready<T> ready(T value) {
  return Ready<T>(std::move(value));
}

}  // namespace dwirl::future
