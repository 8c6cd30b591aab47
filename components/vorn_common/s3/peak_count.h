// A process-wide count (live buffer bytes, open connections) and the most it
// reached since the start or the last reset: what tests and benchmarks read
// to check a bound from outside whoever sets it. Relaxed atomics: the figures
// are read after the work has ended, never to decide anything.
#pragma once

#include <atomic>
#include <cstddef>

namespace vorn::common::s3 {

class PeakCount {
 public:
  void add(std::size_t n) {
    const std::size_t now = now_.fetch_add(n, std::memory_order_relaxed) + n;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  void sub(std::size_t n) { now_.fetch_sub(n, std::memory_order_relaxed); }

  std::size_t now() const { return now_.load(std::memory_order_relaxed); }
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
  // The peak starts again from the count now.
  void reset_peak() { peak_.store(now(), std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> now_{0};
  std::atomic<std::size_t> peak_{0};
};

}  // namespace vorn::common::s3
