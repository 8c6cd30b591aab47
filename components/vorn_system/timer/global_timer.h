// This component's process-wide timer, used by the status server. Its own
// thread, ratchet clock and wrapper copy; same behaviour as quaro_util's.
// One of two timers on purpose, each on its own thread; the other,
// quaro_util/timer/global_timer.h, serves the placement client.
#pragma once

#include "quaro_util/timer/ratchet_clock.h"
#include "quaro_util/timer/timer.h"

namespace vorn::system::timer {

using quaro_util::timer::Delay;
using quaro_util::timer::Interval;
using quaro_util::timer::MonoInstant;
using quaro_util::timer::RatchetClock;
using quaro_util::timer::TimerHandle;

// The handle of this component's global timer; the first call in the process
// starts its thread (concurrent first callers wait and get the same handle).
const TimerHandle& global_timer_handle();

}  // namespace vorn::system::timer
