// The end of the process's blocking work (blocking_end.cc), between the stop
// of its runtime and the runtime's destruction.
#pragma once

#include "vorn_system/async/blocking_pool.h"

namespace vorn::worker_node_server {

// Closes the node's blocking pool and the S3 client's file pool
// (common::s3::close_library_blocking_pool): the jobs not yet started are
// dropped, those under way waited for, however long they take, and later
// ones end at once. Then ends the status server's own pool
// (status_server::end_own_blocking_pool), whose jobs are all short: it runs
// what is queued and waits for what runs. Their jobs read and write the frames of the tasks
// awaiting them, and their ends resume those tasks on the runtime; so the
// process calls this once its runtime has stopped (no task runs) and before
// it destroys the runtime. Says first how many jobs are still under way.
void end_blocking_jobs(system::async::BlockingPool& node_pool);

}  // namespace vorn::worker_node_server
