// The fake's timestamp source: physical = wall-clock milliseconds, logical = a
// counter within the millisecond (18 bits, as the client composes them). One
// clock for the whole process, so timestamps never go back, not across the
// fake's instances either: a test that stops a fake and starts another one on
// the same port still sees later answers carry larger timestamps.
#pragma once

#include <cstdint>

namespace vorn::testing {

// Counts at or above this do not fit one millisecond; the fake refuses them.
inline constexpr int64_t kFakeLogicalLimit = int64_t{1} << 18;

struct FakeTimestamp {
  int64_t physical = 0;
  int64_t logical = 0;
  // (physical << 18) + logical, the value the client hands out.
  uint64_t composed() const { return (static_cast<uint64_t>(physical) << 18) + static_cast<uint64_t>(logical); }
};

// Reserves `count` timestamps and returns the last of them; the range is
// composed() - count + 1 .. composed(), above every range handed out before.
// Precondition: count < kFakeLogicalLimit. Thread-safe.
FakeTimestamp next_fake_timestamps(uint32_t count);

}  // namespace vorn::testing
