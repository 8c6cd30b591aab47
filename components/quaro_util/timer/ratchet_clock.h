// A clock whose readings never decrease and advance in whole milliseconds
// from the reading taken at creation; the clock of each timer thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quaro_util::timer {

using MonoInstant = std::chrono::steady_clock::time_point;
// The underlying clock; replaceable so tests can step it back.
using ClockSource = std::function<MonoInstant()>;

class RatchetClock {
 public:
  // Takes base from `source` now; highest starts at 0.
  explicit RatchetClock(ClockSource source = [] { return std::chrono::steady_clock::now(); });
  RatchetClock(const RatchetClock&) = delete;
  RatchetClock& operator=(const RatchetClock&) = delete;

  // base + the largest whole-millisecond span since base handed out so far.
  // Thread-safe; a later call never returns less than an earlier one.
  MonoInstant now();

  MonoInstant base() const { return base_; }

 private:
  ClockSource source_;
  MonoInstant base_;
  std::mutex mu_;
  uint64_t highest_ms_ = 0;
};

}  // namespace quaro_util::timer
