/*
 * Starts the timer thread on first use; the function-local static is initialised once, even under
 * concurrent calls.
 */
#include "quaro_util/timer/global_timer.h"

#include "quaro_util/sys/thread.h"
#include "quaro_util/timer/timer_thread.h"

namespace quaro_util::timer {

const TimerHandle& global_timer_handle() {
  static const TimerHandle handle = start_timer_thread<sys::thread::Facility>();
  return handle;
}

}  // namespace quaro_util::timer
