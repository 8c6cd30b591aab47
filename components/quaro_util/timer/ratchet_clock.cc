/*
 * Counts whole milliseconds from base to each source reading and returns base plus the highest
 * count so far, so a source stepping back repeats the last value.
 */
#include "quaro_util/timer/ratchet_clock.h"

namespace quaro_util::timer {

RatchetClock::RatchetClock(ClockSource source) : source_(std::move(source)), base_(source_()) {}

MonoInstant RatchetClock::now() {
  std::lock_guard lock(mu_);
  MonoInstant reading = source_();
  uint64_t e = 0;
  if (reading > base_) {
    e = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(reading - base_).count());
  }
  if (e > highest_ms_) highest_ms_ = e;
  return base_ + std::chrono::milliseconds(highest_ms_);
}

}  // namespace quaro_util::timer
