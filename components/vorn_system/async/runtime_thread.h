// Which threads may block. A runtime thread (one that is running Asio
// handlers) must never block: a blocking lock or sleep there stalls every
// task sharing the thread. Blocking-pool threads and plain threads may.
#pragma once

namespace vorn::system::async {

// True while the calling thread is running Asio handlers.
bool on_runtime_thread();

// Stops the process with a message naming `what` when called on a runtime
// thread in a debug build; does nothing in a release build. For the kit's
// blocking calls, whose misuse is a programming error.
void debug_check_blocking_allowed(const char* what);

}  // namespace vorn::system::async
