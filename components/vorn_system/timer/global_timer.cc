/*
 * Keeps the timer handle in a function-local static, whose initialisation starts the timer thread
 * through this component's own `Facility`.
 */
#include "vorn_system/timer/global_timer.h"

#include "quaro_util/timer/timer_thread.h"
#include "vorn_system/thread/thread.h"

namespace vorn::system::timer {

const TimerHandle& global_timer_handle() {
  static const TimerHandle handle = quaro_util::timer::start_timer_thread<thread::Facility>();
  return handle;
}

}  // namespace vorn::system::timer
