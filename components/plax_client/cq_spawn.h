// Runs a task on a completion queue's polling thread: every wake sets an
// immediate gRPC alarm on the queue, whose completion polls the task there.
// The task keeps a hold on the queue until it ends, so the queue (and the
// environment's teardown) waits for it; it must end by itself (its streams
// ending, its queue closing).
#pragma once

#include <memory>

#include "base/result.h"
#include "dwirl/future/task.h"
#include "plax_proto/grpc/environment.h"

namespace plax_client::util {

// Starts `task` (its first poll comes from the queue's thread). Fails with
// QueueShutdown, dropping the task unpolled, once the queue is shut down.
vorn::base::Result<void, plax_proto::grpc::GrpcError> spawn_on_queue(plax_proto::grpc::CompletionQueue& cq,
                                                                     dwirl::future::Task<void> task);

}  // namespace plax_client::util
