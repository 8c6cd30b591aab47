/*
 * Keeps deadlines in a heap ordered by tick and completes them from the thread that turns it.
 * Adding a delay pushes a state shared by the heap and the Delay; a turn pops due states, marks
 * them fired and runs their wakers. The heap and each state have separate locks, never held
 * together here, and turn runs wakers with neither held, so a waker may add delays or query its
 * own.
 */
#include "quaro_util/timer/timer.h"

#include <exception>

#include "base/log.h"

namespace quaro_util::timer {

bool Delay::is_fired() const {
  std::lock_guard lock(s_->mu);
  return s_->fired;
}

void Delay::on_fire(std::function<void()> waker) {
  std::unique_lock lock(s_->mu);
  // After a cancel the waker is discarded without being stored.
  if (s_->cancelled) return;
  if (s_->fired) {
    lock.unlock();
    waker();
    return;
  }
  s_->waker = std::move(waker);
}

bool Delay::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->mu);
  // Only firing ends the wait early; on a cancelled delay it lasts the full timeout.
  return s_->cv.wait_for(lock, timeout, [&] { return s_->fired; });
}

namespace {
void cancel_state(detail::DelayState& s) {
  std::function<void()> dropped;
  {
    std::lock_guard lock(s.mu);
    // A delay ends up either fired or cancelled, never both: this check and the one in turn run
    // under the same lock. The heap entry of a cancelled delay stays until its tick comes up.
    if (s.fired) return;
    s.cancelled = true;
    dropped = std::move(s.waker);
  }
  // `dropped` is released here, outside the lock: its captures may be heavy.
}
}  // namespace

void Delay::cancel() { cancel_state(*s_); }

Delay::Owner::~Owner() { cancel_state(*state); }

TimerCore::TimerCore(std::shared_ptr<RatchetClock> clock)
    : clock_(std::move(clock)), start_(clock_->now()) {}

uint64_t TimerCore::deadline_tick(MonoInstant deadline) const {
  if (deadline <= start_) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - start_).count();
  // Adding 999,999 before dividing rounds up: 1 ns after start gives tick 1, and exactly 2 ms
  // gives 2.
  return static_cast<uint64_t>((ns + 999'999) / 1'000'000);
}

uint64_t TimerCore::reading_tick(MonoInstant reading) const {
  if (reading <= start_) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(reading - start_).count());
}

Delay TimerCore::add(MonoInstant deadline) {
  auto state = std::make_shared<detail::DelayState>();
  uint64_t tick = deadline_tick(deadline);
  bool earliest;
  {
    std::lock_guard lock(mu_);
    // If an earlier or equal tick is already on top, the sleeping thread's wake time still holds
    // and no notification is needed.
    earliest = heap_.empty() || tick < heap_.top().tick;
    heap_.push({tick, next_seq_++, state});
  }
  if (earliest) cv_.notify_one();
  return Delay(std::move(state));
}

size_t TimerCore::turn() {
  uint64_t now_tick = reading_tick(clock_->now());
  std::vector<std::shared_ptr<detail::DelayState>> due;
  {
    std::lock_guard lock(mu_);
    while (!heap_.empty() && heap_.top().tick <= now_tick) {
      // Due states are only collected here, so mu_ is free again before any waker runs.
      due.push_back(heap_.top().state);
      heap_.pop();
    }
  }
  size_t fired = 0;
  for (auto& s : due) {
    std::function<void()> waker;
    {
      std::lock_guard lock(s->mu);
      if (s->cancelled) continue;
      s->fired = true;
      waker = std::move(s->waker);
      s->cv.notify_all();
    }
    ++fired;
    if (!waker) continue;
    // A throwing waker must not stop the timer every other delay relies on.
    try {
      waker();
    } catch (const std::exception& e) {
      vorn::base::log::target("quaro_util::timer").error("timer waker failed: {}", e.what());
    } catch (...) {
      vorn::base::log::target("quaro_util::timer").error("timer waker failed");
    }
  }
  return fired;
}

void TimerCore::run_forever() {
  for (;;) {
    // A delay added between this turn and the lock below is not missed, since the heap is looked
    // at again under the lock before waiting.
    turn();
    std::unique_lock lock(mu_);
    if (heap_.empty()) {
      cv_.wait(lock, [&] { return !heap_.empty(); });
    } else {
      // Sleep to the wall moment of the earliest tick; the ratchet decides
      // at the next turn whether it is really due (never early).
      cv_.wait_until(lock, start_ + std::chrono::milliseconds(heap_.top().tick));
    }
  }
}

vorn::base::Result<Delay> TimerHandle::delay(MonoInstant deadline) const {
  // The lock keeps the core alive for the duration of the call.
  auto core = core_.lock();
  if (!core) return vorn::base::Error(vorn::base::ErrorKind::kInternal, "timer is gone");
  return core->add(deadline);
}

vorn::base::Result<Delay> Interval::next() {
  auto d = handle_.delay(next_);
  // Stepping from the planned tick, not from the current time, keeps late callers from shifting
  // the schedule; a failed call leaves the tick unchanged.
  if (d.ok()) next_ += period_;
  return d;
}

}  // namespace quaro_util::timer
