// This component's process-wide timer, used by the placement client.
// One of two timers on purpose, each on its own thread; the other,
// vorn_system/timer/global_timer.h, serves the status server.
#pragma once

#include "quaro_util/timer/timer.h"

namespace quaro_util::timer {

// The handle of the global timer; the first call in the process starts its
// thread (concurrent first callers wait for it and get the same handle).
const TimerHandle& global_timer_handle();

}  // namespace quaro_util::timer
