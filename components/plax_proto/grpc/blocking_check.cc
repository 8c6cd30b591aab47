#include "plax_proto/grpc/blocking_check.h"

#include <cstdio>
#include <cstdlib>

#include "dwirl/pool/local.h"
#include "vorn_system/async/runtime_thread.h"

namespace plax_proto::grpc {
namespace {
thread_local bool t_polling_thread = false;
}  // namespace

bool inside_executor() {
  // The Asio run loops and the dwirl workers each keep their own thread-local
  // mark (Asio's call stack of the running io_context, the pool's current
  // worker while it runs a task); the environment's pollers keep ours.
  return t_polling_thread || vorn::system::async::on_runtime_thread() ||
         dwirl::pool::Local::current() != nullptr;
}

void debug_check_outside_executor([[maybe_unused]] const char* what) {
#ifndef NDEBUG
  if (inside_executor()) {
    std::fprintf(stderr,
                 "fatal: %s called inside an executor, where parking the thread may stall the "
                 "completion it waits for\n",
                 what);
    std::abort();
  }
#endif
}

namespace detail {
void mark_polling_thread() { t_polling_thread = true; }
}  // namespace detail

}  // namespace plax_proto::grpc
