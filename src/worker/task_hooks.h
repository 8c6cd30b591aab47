// What the CompactFragments and ImportWrite handlers hand to the bodies of
// the tasks they start, and how a body is started.
//
// A body is a coroutine. The node core spawns it as a task of its own on the
// runtime (system::async::spawn) and drops the join handle: nothing waits for
// it, and its outcome reaches the meta service only through its report and
// the heartbeat. Blocking work (the engine, file work) goes to
// `runtime.blocking` and is awaited there; a body never blocks a runtime
// thread, and never blocks a pool thread while it waits for other pool work
// (the pool has a fixed size, so that could wedge it).
//
// The body owns its input; the function object itself must hold nothing the
// coroutine reads (it hands the coroutine copies of what it holds), since the
// coroutine outlives the call that made it. It must end by recording its end in the register
// it was handed (registers.h): remove_compaction / mark_compaction_stale, or
// remove_import_task.
//
// The real bodies live in worker/compaction (target
// vorn_worker_compaction_task) and worker/import (vorn_worker_import_task);
// each exposes one factory returning its body, which the process entry
// hands to the worker service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorn_grpc/generated/vorn.pb.h"
#include "vorn_shard/backend/backend.h"
#include "vorn_shard/config/worker_node_config.h"
#include "vorn_shard/utils/frag_id/frag_path_generator.h"
#include "vorn_shard/utils/meta_client/meta_client.h"
#include "vorn_shard/writer/frag_uploader.h"
#include "worker/registers.h"

namespace vorn::common::s3 {
class S3Client;
}

namespace vorn::worker {

// Where task bodies run: the runtime's executor, the process's blocking pool
// and the clock for sleeps. The pool and the clock outlive every task.
using NodeRuntime = shard::writer::UploaderRuntime;

// One accepted compaction. The handler has inserted (or revived) the
// register entry under CompactionStateKey::from(request) before the start.
struct CompactionTaskInput {
  vorn::CompactFragRequest request;          // as received
  shard::config::WorkerNodeConfig config;    // a copy of the node's configuration
  std::string output_path;                   // fresh fragment path below local_data_path
  shard::utils::GrpcMetaClient meta_client;  // connected to the leader at the start
  SharedRunningCompactions running_compactions;
  NodeRuntime runtime;
};

// One accepted import. The handler has inserted the register entry under
// `task_id` before the start.
struct ImportTaskInput {
  shard::backend::S3Backend file_location;  // the import file: bucket and key
  shard::backend::S3Backend frag_prefix;    // only its prefix is used; its bucket is not
  std::shared_ptr<const common::s3::S3Client> s3_client;  // from the node's own `s3` section
  uint64_t task_id = 0;
  int64_t table_id = 0;
  int64_t index_id = 0;
  std::string node_address;  // the configured grpc_address, as the uploader's label
  shard::config::FragWriterConfig frag_writer;
  std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> path_generator;
  shard::utils::GrpcMetaClient meta_client;  // connected to the leader at the start
  SharedImportTasks import_tasks;
  NodeRuntime runtime;
};

using CompactionTaskBody = std::function<boost::asio::awaitable<void>(CompactionTaskInput)>;
using ImportTaskBody = std::function<boost::asio::awaitable<void>(ImportTaskInput)>;

// The bodies the worker service starts. An empty body is refused at the
// start of the request with "compaction is not available on this node" or
// "import is not available on this node" (the entry has none to give).
struct TaskBodies {
  CompactionTaskBody compaction;
  ImportTaskBody import;
};

}  // namespace vorn::worker
