// The node core's three registers: the shards this node serves or is setting
// up, the compactions it runs and the imports it runs. The heartbeat reports
// all three; the handlers insert into them and the task bodies remove from
// them. Each register sits behind its own async read-write lock, shared by
// reference count with every task that outlives one call.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "meta/writer/compaction.h"
#include "vorn_grpc/generated/vorn.pb.h"
#include "vorn_system/async/rw_lock.h"

namespace vorn::worker {

// Shard id to the status the heartbeat reports for it.
using ShardStatusMap = std::unordered_map<uint64_t, vorn::WorkerNodeShardStatus>;

// One compaction the node has accepted. `alive` is true while a task works
// on it. A task whose compaction succeeded but whose report to the meta
// service failed leaves the entry with `alive` false, so that the heartbeat
// keeps listing it and a repeated request for the same key runs it again;
// while `alive` is true a repeated request starts no second task.
struct RunningCompaction {
  vorn::CompactFragRequest request;
  bool alive = true;
};
using RunningCompactionMap = std::unordered_map<meta::writer::CompactionStateKey, RunningCompaction>;

// Import task id to the status the heartbeat reports for it.
using ImportTaskMap = std::unordered_map<uint64_t, vorn::ImportWriteStatus>;

using SharedShardStatus = std::shared_ptr<system::async::RwLock<ShardStatusMap>>;
using SharedRunningCompactions = std::shared_ptr<system::async::RwLock<RunningCompactionMap>>;
using SharedImportTasks = std::shared_ptr<system::async::RwLock<ImportTaskMap>>;

// The end of a compaction task, as its body records it in the register.
// Both take the write lock only for the change. The key is rebuilt from the
// stored request; an absent key is no error.
//  - remove_compaction: the compaction failed, or succeeded and was reported.
//  - mark_compaction_stale: it succeeded but its report failed; the entry
//    stays with `alive` false (heartbeats list it; a repeat re-runs it).
boost::asio::awaitable<void> remove_compaction(SharedRunningCompactions reg,
                                               meta::writer::CompactionStateKey key);
boost::asio::awaitable<void> mark_compaction_stale(SharedRunningCompactions reg,
                                                   meta::writer::CompactionStateKey key);

// The end of an import task: its entry goes whatever the report's outcome.
boost::asio::awaitable<void> remove_import_task(SharedImportTasks reg, uint64_t task_id);

}  // namespace vorn::worker
