/*
 * Sends this component's thread messages to the global structured logger, as the two hooks
 * ThreadFacility requires of its Copy.
 */
#include "quaro_util/sys/thread.h"

#include "log_wrappers/global_logger.h"

namespace quaro_util::sys::thread {

void QuaroCopy::log_thread_name(uint32_t tid, const std::string& name) {
  log_wrappers::borrow_global_logger()->log(log_wrappers::Level::kDebug,
                                            "tid {} thread name is {}", tid, name);
}

// Called from the catch blocks of spawn_wrapper, before the thread's registry entries are removed.
void QuaroCopy::log_body_failure(std::string_view thread, std::string_view what) {
  log_wrappers::borrow_global_logger()->log(log_wrappers::Level::kError,
                                            "thread {} ended by an exception: {}", thread, what);
}

}  // namespace quaro_util::sys::thread
