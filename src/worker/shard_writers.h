// What the node needs of the shard writer manager, and the dispatch through
// which the handlers, the heartbeat and the stop reach it.
//
// The node core is written against `ShardWriterSet` so that its lock order,
// clean-up and messages can be checked against a recording stand-in; the
// process hands it the real manager (shard_writer_manager_set.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vorn_shard/utils/frag_id/frag_path_generator.h"
#include "vorn_shard/utils/meta_client/meta_client.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_shard/utils/shard_meta.h"
#include "vorn_system/async/rw_lock.h"

namespace vorn::worker {

// A fresh meta client to the leader of the moment, for an uploader whose
// registrations keep failing (the leader may have moved).
using MetaReresolve = std::function<boost::asio::awaitable<base::Result<shard::utils::GrpcMetaClient>>()>;

// A shard writer that has been taken out of the set and still runs until its
// shutdown has been awaited.
class RemovedShardWriter {
 public:
  virtual ~RemovedShardWriter() = default;
  // Stops the writer's tasks and waits for their ends; never fails.
  virtual boost::asio::awaitable<void> shutdown() = 0;
};

// Every call runs under the dispatch's write lock.
class ShardWriterSet {
 public:
  virtual ~ShardWriterSet() = default;

  // Assembles and keeps the shard's writer. Fails with "Shard already
  // exists, shard_id={}" when one is kept, or with the assembly's error
  // (nothing is left running then).
  virtual boost::asio::awaitable<base::Status> add_shard(
      shard::utils::ShardMeta meta, shard::utils::schema::IndexMeta index, shard::utils::GrpcMetaClient client,
      std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> paths, MetaReresolve reresolve) = 0;

  // Takes the shard's writer out, still running, so that its shutdown can
  // be awaited without the locks; null when none is kept. A set that cannot
  // hand a writer out shuts it down here and gives a finished one.
  virtual boost::asio::awaitable<std::unique_ptr<RemovedShardWriter>> take_shard(uint64_t shard_id) = 0;

  // Shuts every writer down, one after another, and keeps none.
  virtual boost::asio::awaitable<void> shutdown() = 0;
};

// What the dispatch's lock guards: the writers, and the ids of writers taken
// out whose shutdown has not finished (a new writer for such an id would run
// beside the old one, so its registration is refused meanwhile).
struct ShardWriterState {
  std::unique_ptr<ShardWriterSet> writers;
  std::unordered_set<uint64_t> shutting_down;
};

// The handle to the shared shard writers; copies share them.
using DispatchShardWriter = std::shared_ptr<system::async::RwLock<ShardWriterState>>;

inline DispatchShardWriter make_dispatch(std::unique_ptr<ShardWriterSet> writers) {
  return std::make_shared<system::async::RwLock<ShardWriterState>>(
      ShardWriterState{std::move(writers), {}});
}

}  // namespace vorn::worker
