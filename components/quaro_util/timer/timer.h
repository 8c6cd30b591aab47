// A millisecond timer driven by one thread: delays at a deadline, registered
// from any thread through a weak `TimerHandle`, and periodic intervals built
// on them. A delay never completes before the timer's (ratchet) clock has
// reached its deadline: deadlines round up, clock readings down, to whole
// milliseconds from the timer's start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "base/result.h"
#include "quaro_util/timer/ratchet_clock.h"

namespace quaro_util::timer {

namespace detail {
struct DelayState {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  bool cancelled = false;
  std::function<void()> waker;
};
}  // namespace detail

// One registered deadline. Copies share the registration; releasing the last
// copy cancels it (like dropping a pending future), so a waker never outlives
// every owner of its delay.
class Delay {
 public:
  explicit Delay(std::shared_ptr<detail::DelayState> s)
      : s_(std::move(s)), owner_(std::make_shared<Owner>(s_)) {}

  bool is_fired() const;
  // Runs `waker` once the delay completes: at once on the calling thread when
  // it already has, otherwise later on the timer thread (keep it short).
  // Replaces an earlier waker. Never runs after `cancel`.
  void on_fire(std::function<void()> waker);
  // Blocks until the delay completes or `timeout` passes; true when completed.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Drops the registration; a later completion is ignored.
  void cancel();

 private:
  struct Owner {
    explicit Owner(std::shared_ptr<detail::DelayState> s) : state(std::move(s)) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner();
    std::shared_ptr<detail::DelayState> state;
  };
  std::shared_ptr<detail::DelayState> s_;
  std::shared_ptr<Owner> owner_;
};

// The timer state that the timer thread owns and turns.
class TimerCore {
 public:
  explicit TimerCore(std::shared_ptr<RatchetClock> clock);
  TimerCore(const TimerCore&) = delete;
  TimerCore& operator=(const TimerCore&) = delete;

  // Registers a deadline; wakes the turning thread when it becomes the earliest.
  Delay add(MonoInstant deadline);

  // Completes every delay whose deadline the clock has reached; returns how
  // many completed. Wakers run on the calling thread, outside the lock.
  size_t turn();

  // Turns forever: waits, without upper limit, for the earliest deadline or a
  // new registration. Call on the owning thread only.
  [[noreturn]] void run_forever();

  MonoInstant start() const { return start_; }
  // Whole milliseconds since start: deadlines up, readings down, both >= 0.
  uint64_t deadline_tick(MonoInstant deadline) const;
  uint64_t reading_tick(MonoInstant reading) const;

 private:
  struct Entry {
    uint64_t tick;
    uint64_t seq;  // registration order among equal ticks
    std::shared_ptr<detail::DelayState> state;
    bool operator>(const Entry& o) const { return tick != o.tick ? tick > o.tick : seq > o.seq; }
  };

  std::shared_ptr<RatchetClock> clock_;
  MonoInstant start_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  uint64_t next_seq_ = 0;
};

// A weak reference to a running timer: cheap to copy, does not keep it alive.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::weak_ptr<TimerCore> core) : core_(std::move(core)) {}

  // A delay that completes once the timer's clock reaches `deadline` (a
  // steady-clock instant, e.g. now() + span). Fails when the timer is gone.
  vorn::base::Result<Delay> delay(MonoInstant deadline) const;

 private:
  std::weak_ptr<TimerCore> core_;
};

// Ticks at first, first + period, first + 2 period, ...: each `next` hands out
// the delay of the next tick.
class Interval {
 public:
  Interval(TimerHandle handle, MonoInstant first, std::chrono::milliseconds period)
      : handle_(std::move(handle)), next_(first), period_(period) {}
  vorn::base::Result<Delay> next();

 private:
  TimerHandle handle_;
  MonoInstant next_;
  std::chrono::milliseconds period_;
};

}  // namespace quaro_util::timer
