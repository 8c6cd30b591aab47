// The end of the process's blocking work (blocking_end.cc), once its
// runtime has stopped.
#pragma once

#include <chrono>
#include <cstddef>

#include "vorn_system/async/blocking_pool.h"

namespace vorn::worker_node_server {

// The log target of the process's own lines.
inline constexpr const char* kLogTarget = "worker_node_server";

// Closes the node's blocking pool and the S3 client's file pool
// (common::s3::close_library_blocking_pool, which leaves a pool never
// started unstarted): the jobs not yet started are dropped, and later ones
// end at once. Then lets the status server's own pool finish what it holds
// (status_server::end_own_blocking_pool). The jobs under way are waited for
// up to `bound` in all, whatever they do (a merge, a hash pass, a heap
// profile's child that never exits): those still running then are left to
// run on, and the process ends beside them. Says first how many jobs are
// under way, and at the end what it left. The process calls this once its
// runtime has stopped, so that no task runs while the jobs it awaits end.
void end_blocking_jobs(system::async::BlockingPool& node_pool, std::chrono::steady_clock::duration bound);

}  // namespace vorn::worker_node_server
