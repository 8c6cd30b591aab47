// Starting a process-wide timer thread through one copy of the thread
// wrapper (`Facility` is a ThreadFacility instantiation).
#pragma once

#include <exception>
#include <future>
#include <memory>

#include "quaro_util/sys/thread_facility.h"
#include "thread_runtime/thread_tag.h"
#include "quaro_util/timer/timer.h"

namespace quaro_util::timer {

// Starts a detached thread named "timer" (or "timer::" + the caller's tag)
// that owns a timer on a fresh ratchet clock and turns it forever, hands on
// the caller's group properties, and blocks until the handle arrives. A
// thread that cannot be started is a fatal internal error.
template <typename Facility>
TimerHandle start_timer_thread(ClockSource source = [] { return std::chrono::steady_clock::now(); }) {
  auto props = Facility::properties();
  auto clock = std::make_shared<RatchetClock>(std::move(source));
  auto handover = std::make_shared<std::promise<TimerHandle>>();
  std::future<TimerHandle> arrival = handover->get_future();
  std::string name = thread_runtime::name_with_creator_tag("timer", thread_runtime::current_thread_tag());
  auto thread = Facility::spawn_wrapper(thread_runtime::ThreadBuilder{}.with_name(name),
                                        [props, clock, handover]() mutable {
                                          Facility::set_properties(std::move(props));
                                          auto core = std::make_shared<TimerCore>(clock);
                                          handover->set_value(TimerHandle(core));
                                          handover.reset();
                                          core->run_forever();
                                        });
  if (!thread.ok()) {
    thread_runtime::fatal("failed to start the timer thread: " + thread.error().to_string());
  }
  thread->detach();
  try {
    return arrival.get();
  } catch (const std::exception& e) {
    thread_runtime::fatal(std::string("the timer thread ended before handing over its handle: ") +
                          e.what());
  }
}

}  // namespace quaro_util::timer
