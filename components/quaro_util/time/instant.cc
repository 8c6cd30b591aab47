/*
 * Takes monotonic clock readings and subtracts them by one of two rules, chosen by the kind stored
 * in each Instant. The member functions pick the rule and pass both readings to a static function,
 * which returns the span, or logs and returns zero when time went back.
 */
#include "quaro_util/time/instant.h"

#include <time.h>

#include <fmt/format.h>

#include "log_wrappers/global_logger.h"
#include "thread_runtime/thread_runtime.h"

namespace quaro_util::time {
namespace {

// The kind does not select a clock; it only travels with the reading to choose the subtraction
// rule later.
Instant read_clock(Instant::Kind kind) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Instant::from_parts(kind, ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

// Used for log text only; spans are computed in integers, so rounding in the double never reaches
// them.
double as_seconds(const Instant& i) { return static_cast<double>(i.seconds()) + i.nanos() / 1e9; }

int64_t whole_millis(const Instant& i) { return i.seconds() * 1000 + i.nanos() / 1'000'000; }

}  // namespace

Instant Instant::now() { return read_clock(Kind::kPrecise); }
Instant Instant::now_coarse() { return read_clock(Kind::kCoarse); }

Span Instant::saturating_elapsed() const {
  // The fresh reading takes this instant's kind, so no check for mixed kinds is needed.
  Instant fresh = read_clock(kind_);
  return kind_ == Kind::kPrecise ? saturating_elapsed_duration(fresh, *this)
                                 : saturating_elapsed_duration_coarse(fresh, *this);
}

Span Instant::saturating_duration_since(const Instant& earlier) const {
  if (kind_ != earlier.kind_) thread_runtime::fatal("duration between different types of Instants");
  return kind_ == Kind::kPrecise ? saturating_elapsed_duration(*this, earlier)
                                 : saturating_elapsed_duration_coarse(*this, earlier);
}

Span Instant::saturating_elapsed_duration(const Instant& later, const Instant& earlier) {
  // Nanoseconds decide only when the seconds are equal.
  bool not_before = later.sec_ != earlier.sec_ ? later.sec_ > earlier.sec_ : later.nsec_ >= earlier.nsec_;
  if (not_before) {
    // The nanosecond part may be negative and borrows from the seconds: 3 s + 100 ns minus 1 s +
    // 999,999,999 ns is 2,000,000,000 - 999,999,899 = 1,000,000,101 ns.
    return Span((later.sec_ - earlier.sec_) * 1'000'000'000LL + (later.nsec_ - earlier.nsec_));
  }
  log_wrappers::borrow_global_logger()->log(log_wrappers::Level::kError,
                                            "monotonic time jumped back, {:.3f} -> {:.3f}",
                                            as_seconds(earlier), as_seconds(later));
  return Span::zero();
}

Span Instant::saturating_elapsed_duration_coarse(const Instant& later, const Instant& earlier) {
  // Truncating before subtracting can round a span up: 1.0014 s and 1.0005 s become 1001 and 1000,
  // giving 1 ms for a real 0.9 ms. A step back within one millisecond gives 0 and logs nothing.
  int64_t d = whole_millis(later) - whole_millis(earlier);
  if (d < 0) {
    log_wrappers::borrow_global_logger()->log(log_wrappers::Level::kDebug,
                                              "coarse time jumped back, {:.3f} -> {:.3f}",
                                              as_seconds(earlier), as_seconds(later));
    return Span::zero();
  }
  return std::chrono::milliseconds(d);
}

}  // namespace quaro_util::time
