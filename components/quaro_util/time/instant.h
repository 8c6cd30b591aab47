// Readings of the monotonic clock from which elapsed spans are taken. A span
// never goes negative: a clock seen going back gives zero and a message on
// the global structured logger.
#pragma once

#include <chrono>
#include <cstdint>

namespace quaro_util::time {

// A span: whole nanoseconds, never negative.
using Span = std::chrono::nanoseconds;

class Instant {
 public:
  enum class Kind { kPrecise, kCoarse };

  // Reads the monotonic clock.
  static Instant now();
  static Instant now_coarse();
  // An instant of a given reading (tests; readings from elsewhere).
  // Precondition: 0 <= nanos < 1e9.
  static Instant from_parts(Kind kind, int64_t seconds, int32_t nanos) {
    return Instant(kind, seconds, nanos);
  }

  Kind kind() const { return kind_; }
  int64_t seconds() const { return sec_; }
  int32_t nanos() const { return nsec_; }

  // Span from this instant to a fresh reading, by this instant's kind.
  Span saturating_elapsed() const;

  // Span from `earlier` to this; both must be of one kind (else a fatal
  // internal error "duration between different types of Instants").
  Span saturating_duration_since(const Instant& earlier) const;

  // The precise rule: exact difference, or zero with an error-level
  // "monotonic time jumped back, {} -> {}" when `later` is before `earlier`.
  static Span saturating_elapsed_duration(const Instant& later, const Instant& earlier);
  // The coarse rule: each reading truncated to whole milliseconds first;
  // negative gives zero with a debug-level "coarse time jumped back, {} -> {}".
  static Span saturating_elapsed_duration_coarse(const Instant& later, const Instant& earlier);

 private:
  Instant(Kind kind, int64_t sec, int32_t nsec) : kind_(kind), sec_(sec), nsec_(nsec) {}
  Kind kind_;
  int64_t sec_;
  int32_t nsec_;
};

}  // namespace quaro_util::time
