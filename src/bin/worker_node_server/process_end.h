// What the process does once its runtime has stopped: the last steps of
// main, apart from it so that a test runs them in main's order.
//
// Threads the process does not own can still complete into the runtime at
// any time: gRPC's callback threads (a unary call's answer, an etcd watch's
// end), the channel-readiness thread, the timestamp client's thread, a
// blocking job left running. Rather than end each of them, the process
// never destroys its runtime, nor the task frames its queue and those
// threads hold, and it leaves through exit_now, which runs no destructor
// those threads might still reach. Whatever they hand over then waits in a
// runtime that is still there, and nobody runs it.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "vorn_system/async/blocking_pool.h"

namespace vorn::worker_node_server {

struct ExitBounds {
  // The longest wait for blocking jobs still under way (end_blocking_jobs).
  std::chrono::steady_clock::duration blocking_jobs = std::chrono::seconds(10);
  // The longest the runtime then runs on for its etcd watch calls to end.
  std::chrono::steady_clock::duration watch_calls = std::chrono::seconds(5);
};

// Ends the blocking work (end_blocking_jobs, within bounds.blocking_jobs),
// then runs `runtime` on its calling thread while etcd watch calls are open
// (within bounds.watch_calls), and at least once: a task resumed by a job
// that ended runs on there, and any blocking step it starts ends at once,
// dropped. Then keeps the runtime, and with it every handler it holds, for
// the rest of the process: it is never destroyed. So it returns within the
// sum of the two bounds, whatever is left running. Precondition: the
// runtime has stopped and none of its threads runs it.
void end_runtime(std::unique_ptr<boost::asio::io_context> runtime, system::async::BlockingPool& node_pool,
                 ExitBounds bounds = {});

// Writes out every log line and the standard streams, then ends the
// process with `status` at once: no static's destructor and no exit
// handler runs, so no thread still running meets state that has gone.
[[noreturn]] void exit_now(int status);

}  // namespace vorn::worker_node_server
