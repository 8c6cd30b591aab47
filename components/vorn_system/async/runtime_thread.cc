#include "vorn_system/async/runtime_thread.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/detail/thread_context.hpp>

namespace vorn::system::async {

bool on_runtime_thread() {
  // Every io_context (and thread_pool) run loop puts its thread on this call
  // stack for as long as it runs handlers; the kit's blocking pool does not
  // run one, so its threads are not on it.
  return boost::asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

void debug_check_blocking_allowed([[maybe_unused]] const char* what) {
#ifndef NDEBUG
  if (on_runtime_thread()) {
    std::fprintf(stderr, "fatal: %s called on a runtime thread, where blocking stalls every task\n",
                 what);
    std::abort();
  }
#endif
}

}  // namespace vorn::system::async
