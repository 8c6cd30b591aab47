// Where a blocking call may run. A blocking stub parks its thread until a
// completion-queue thread delivers the answer; on a thread that runs tasks
// (an Asio runtime thread, a dwirl pool worker inside a task, or a polling
// thread of the environment) that parks the very thread other tasks, or the
// completion itself, may be waiting for.
#pragma once

namespace plax_proto::grpc {

// True while the calling thread runs tasks of an executor: Asio handlers
// (every io_context run loop, the runtime's and the test runtime's threads),
// a task of a dwirl pool worker, or the completions of a polling thread.
bool inside_executor();

// In a debug build, stops the process with a message naming `what` when
// inside_executor() holds; does nothing in a release build. A blocking call
// made there is a programming error that may deadlock, so it fails loudly
// where tests run.
void debug_check_outside_executor(const char* what);

namespace detail {
// Marks the calling thread as an environment's polling thread, for its life.
void mark_polling_thread();
}  // namespace detail

}  // namespace plax_proto::grpc
