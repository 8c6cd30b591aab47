// A single-threaded executor: runs one future to completion on the calling
// thread, sleeping between polls until the future's waker fires.
#pragma once

#include <utility>

#include "dwirl/future/waker.h"

namespace dwirl::future {

namespace detail {
// A waker that unblocks `wait` of the same signal; wakes may come from any
// thread and are never lost (a wake before the wait makes it return at once).
class ThreadSignal {
 public:
  ThreadSignal();
  ~ThreadSignal();
  ThreadSignal(const ThreadSignal&) = delete;
  ThreadSignal& operator=(const ThreadSignal&) = delete;
  Waker waker() const;
  void wait();

  struct State;

 private:
  State* state_;
};
}  // namespace detail

// Polls `f` on this thread until it is ready and returns its output. Blocks
// the thread: never call it on a pool worker or an Asio runtime thread.
template <Future F>
FutureOutput<F> block_on(F&& f) {
  detail::ThreadSignal signal;
  const Waker waker = signal.waker();
  Context cx(waker);
  for (;;) {
    auto p = f.poll(cx);
    if (p.is_ready()) return p.take();
    signal.wait();
  }
}

}  // namespace dwirl::future
