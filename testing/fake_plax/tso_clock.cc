#include "testing/fake_plax/tso_clock.h"

#include <chrono>
#include <mutex>

namespace vorn::testing {
namespace {

std::mutex clock_mu;
FakeTimestamp last;  // guarded by clock_mu

}  // namespace

FakeTimestamp next_fake_timestamps(uint32_t count) {
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  std::lock_guard lock(clock_mu);
  // Logical 0 of a millisecond is never handed out, so a range always starts
  // above the millisecond's first value and count 0 stays well defined.
  // The wall clock may step back; the physical part then stays where it was.
  if (now_ms > last.physical) {
    last = {now_ms, 0};
  }
  if (last.logical + static_cast<int64_t>(count) >= kFakeLogicalLimit) {
    last = {last.physical + 1, 0};  // this millisecond is used up: borrow the next
  }
  last.logical += count;
  return last;
}

}  // namespace vorn::testing
