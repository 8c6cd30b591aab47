// The node core: the worker's registers, the slot of the heartbeat task and
// the lookup of the meta-service leader, with the operations that the
// handlers, the heartbeat and its answers run on them.
//
// Lock order, everywhere: shard_status (write) before the shard writers'
// dispatch (write) before the leader observer (read). The heartbeat report
// takes the three register locks one after another, never two at once.
//
// A record that a request inserts into a register is removed again when a
// later step of the same request fails (no leader, no connection, a bad
// index description, a refused writer): a record without work behind it
// would be reported by every heartbeat, and the meta service would never
// send the work again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vorn_grpc/client/meta_service_client.h"
#include "vorn_grpc/generated/vorn.pb.h"
#include "vorn_shard/config/worker_node_config.h"
#include "vorn_shard/utils/frag_id/frag_path_generator.h"
#include "vorn_system/async/channel.h"
#include "vorn_system/async/clock.h"
#include "vorn_system/async/join.h"
#include "vorn_system/async/rw_lock.h"
#include "worker/registers.h"
#include "worker/shard_writers.h"
#include "worker/stoppable_tasks.h"
#include "worker/task_hooks.h"

namespace vorn::worker {

inline constexpr std::string_view kCoreTarget = "vorn::worker::worker_node_service";
inline constexpr std::string_view kElectionPrefix = "/vorn/metaservice/election";
inline constexpr std::string_view kNoLeaderMessage = "get meta service url failed";

// Where the meta-service leader is: "host:port", or why it is not known.
class LeaderLookup {
 public:
  virtual ~LeaderLookup() = default;
  virtual boost::asio::awaitable<base::Result<std::string>> get_leader_address() = 0;
};

// Opens a meta-service client to a URL and waits until it is connected.
using MetaConnector =
    std::function<boost::asio::awaitable<base::Result<vorn::grpc::MetaServiceClient>>(std::string url)>;

struct CoreOptions {
  NodeRuntime runtime;  // executor, blocking pool and clock of the task bodies
  TaskBodies bodies;
  // Empty: MetaServiceServer::get_client (30 tries, one second apart).
  MetaConnector connect;
  // The leader observer's start is retried until this limit.
  std::chrono::milliseconds leader_start_limit{std::chrono::seconds(60)};
};

// The running heartbeat task and the sender that stops it (a value, or the
// sender dropped).
struct HeartbeatSlot {
  system::async::JoinHandle<void> task;
  std::optional<system::async::Sender<bool>> stop;
};

class WorkerNodeServiceCore : public std::enable_shared_from_this<WorkerNodeServiceCore> {
 public:
  // Connects the etcd client to `plax_addr`, builds the leader observer on
  // the election prefix and starts it within `leader_start_limit` (a pause
  // of 100 to 200 ms between tries; on timeout the error line "start leader
  // term timed out after 60s" and an observer that knows no leader).
  static boost::asio::awaitable<base::Result<std::shared_ptr<WorkerNodeServiceCore>>> create(
      shard::config::WorkerServerConfig config, CoreOptions options);

  // With a given leader lookup (tests). Always owned by a shared_ptr.
  WorkerNodeServiceCore(shard::config::WorkerServerConfig config, std::unique_ptr<LeaderLookup> leader,
                        CoreOptions options);
  WorkerNodeServiceCore(const WorkerNodeServiceCore&) = delete;
  WorkerNodeServiceCore& operator=(const WorkerNodeServiceCore&) = delete;

  const shard::config::WorkerServerConfig& server_config() const { return server_config_; }
  const CoreOptions& options() const { return options_; }

  const SharedShardStatus shard_status;
  const SharedRunningCompactions running_compactions;
  const SharedImportTasks import_tasks;
  const std::shared_ptr<system::async::RwLock<std::optional<HeartbeatSlot>>> heartbeat_task;
  // The compaction tasks started, for the node's stop to abort and wait for.
  const std::shared_ptr<StoppableTasks> compaction_tasks;

  // "http://" and the leader's address, or nothing after logging "failed to
  // get meta service leader, err={}".
  boost::asio::awaitable<std::optional<std::string>> get_meta_service_url();

  // The connector of the options on `url`.
  boost::asio::awaitable<base::Result<vorn::grpc::MetaServiceClient>> connect(std::string url);
  // One try only (the injected connector, if any, as it is): for a caller
  // that retries by itself and looks the leader up before each try.
  boost::asio::awaitable<base::Result<vorn::grpc::MetaServiceClient>> connect_once(std::string url);

  // Shard registration; `source` ("rpc" or "heartbeat") starts every line.
  boost::asio::awaitable<base::Status> add_shard(
      DispatchShardWriter dispatch, const vorn::AddShardRequest& request,
      std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> paths, std::string source);

  // Records the compaction and starts its task; see the handlers.
  boost::asio::awaitable<base::Status> compact_fragments(vorn::CompactFragRequest request,
                                                         shard::config::WorkerNodeConfig config,
                                                         std::string output_path);

  // Records the import and starts its task.
  boost::asio::awaitable<base::Status> import_write(
      const vorn::ImportWriteRequest& request, shard::config::S3Config s3,
      shard::config::FragWriterConfig frag_writer,
      std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> paths);

  // Applies one heartbeat answer: nothing for a non-success status, else the
  // additions (source "heartbeat") and then the removals.
  boost::asio::awaitable<void> handle_heartbeat_response(
      DispatchShardWriter dispatch, vorn::WorkerNodeHeartbeatResponse response,
      std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> paths);

  // Drops the leader observer. It must go while the runtime still runs (its
  // watches end on it), so the stop calls this before the runtime ends.
  boost::asio::awaitable<void> release_leader();

 private:
  const shard::config::WorkerServerConfig server_config_;
  const CoreOptions options_;
  const std::shared_ptr<system::async::RwLock<std::unique_ptr<LeaderLookup>>> leader_term_;
};

}  // namespace vorn::worker
