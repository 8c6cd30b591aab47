// The placement client: the shared connection state, its one-thread monitor
// pool ("plaxmonitor": membership refresh and Tso stream watcher) and the
// cluster id, behind the `PlaxClient` interface.
//
// Releasing it stops it for good: a stop flag keeps the monitor tasks from
// reconnecting, the timestamp oracle is dropped so its stream and worker
// end, then the monitor pool, the connection state and the gRPC environment
// go, in that order. No thread of the client outlives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "dwirl/future/task.h"
#include "plax_client/client.h"
#include "plax_client/config.h"
#include "plax_client/error.h"
#include "plax_client/shared_client.h"
#include "plax_proto/grpc/environment.h"
#include "security/security.h"

namespace dwirl::pool {
class ThreadPool;
}

namespace plax_client {

namespace detail {
class TaskCount;
}

// The deadline of every unary call and the pause after a failed
// reconnection; tests shorten them.
struct CallTiming {
  std::chrono::milliseconds deadline{2000};
  std::chrono::milliseconds pause{1000};
};

// Seams of construction: the shared state's clock and connector pauses, and
// a hook told of every failed construction attempt (its index and error).
struct RpcClientOptions {
  util::ClientOptions client;
  std::function<void(int64_t attempt, const Error& error)> on_attempt_failed;
  CallTiming timing;
};

// The attempts' timeout of one timestamp request, and its budget.
inline constexpr std::chrono::seconds kTsoAttemptTimeout{2};
inline constexpr uint64_t kTsoRetryCount = 10;

class RpcClient final : public PlaxClient {
 public:
  // Validates `config.endpoints` until one answers and the leader is
  // connected (`retry_interval` apart, warning on attempt 0 and every
  // `retry_log_every`-th failure), then starts the monitor tasks. A null
  // `env` builds one environment with one queue, named "plax" (or
  // "plax::<tag>" on a tagged thread). Fails with Other "endpoints are
  // invalid" once the attempts are spent; nothing built survives then.
  static dwirl::future::Task<vorn::base::Result<std::unique_ptr<RpcClient>, Error>> new_async(
      Config config, std::shared_ptr<plax_proto::grpc::Environment> env,
      std::shared_ptr<security::SecurityManager> security_manager);
  static dwirl::future::Task<vorn::base::Result<std::unique_ptr<RpcClient>, Error>> new_async(
      Config config, std::shared_ptr<plax_proto::grpc::Environment> env,
      std::shared_ptr<security::SecurityManager> security_manager, RpcClientOptions options);

  // Stops the client (see above) and waits, bounded, for its monitor tasks
  // and its oracle's worker to end. Never call it on a thread of the client.
  ~RpcClient() override;
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  uint64_t get_cluster_id() const override { return cluster_id_; }
  PlaxResult<std::optional<replication_modepb::ReplicationStatus>> bootstrap_cluster(
      metapb::Store store, metapb::Region region) const override;
  PlaxResult<bool> is_cluster_bootstrapped() const override;
  PlaxResult<uint64_t> alloc_id() const override;
  PlaxResult<bool> is_recovering_marked() const override;
  PlaxResult<std::optional<replication_modepb::ReplicationStatus>> put_store(metapb::Store store) const override;
  PlaxResult<metapb::Store> get_store(uint64_t store_id) const override;
  PlaxFuture<metapb::Store> get_store_async(uint64_t store_id) const override;
  PlaxResult<std::vector<metapb::Store>> get_all_stores(bool exclude_tombstones) const override;
  PlaxResult<metapb::Cluster> get_cluster_config() const override;
  PlaxResult<metapb::Region> get_region(std::string key) const override;
  PlaxFuture<metapb::Region> get_region_async(std::string key) const override;
  PlaxResult<RegionWithLeader> get_region_info(std::string key) const override;
  PlaxFuture<RegionWithLeader> get_region_info_async(std::string key) const override;
  PlaxFuture<std::optional<metapb::Region>> get_region_by_id(uint64_t region_id) const override;
  PlaxFuture<std::optional<metapb::Buckets>> get_buckets_by_id(uint64_t region_id) const override;
  PlaxFuture<std::optional<std::pair<metapb::Region, metapb::Peer>>> get_region_leader_by_id(
      uint64_t region_id) const override;
  PlaxFuture<void> region_heartbeat(
      uint64_t term, metapb::Region region, metapb::Peer leader, RegionHeartbeatStats stats,
      std::optional<replication_modepb::RegionReplicationStatus> replication_status) const override;
  PlaxFuture<plaxpb::AskSplitResponse> ask_split(metapb::Region region) const override;
  PlaxFuture<plaxpb::AskBatchSplitResponse> ask_batch_split(metapb::Region region, uint64_t count) const override;
  PlaxFuture<plaxpb::StoreHeartbeatResponse> store_heartbeat(
      plaxpb::StoreStats stats, std::optional<plaxpb::StoreReport> report,
      std::optional<replication_modepb::StoreDrAutoSyncStatus> dr_autosync_status) const override;
  PlaxFuture<void> report_batch_split(std::vector<metapb::Region> regions) const override;
  PlaxResult<void> scatter_region(RegionWithLeader region) const override;
  PlaxFuture<uint64_t> get_gc_safe_point() const override;
  PlaxResult<std::vector<plaxpb::Region>> scan_regions(std::string start_key, std::string end_key,
                                                       int32_t limit) const override;
  PlaxResult<std::vector<std::vector<plaxpb::Region>>> batch_load_regions(std::string start_key,
                                                                          std::string end_key) const override;
  PlaxFuture<plaxpb::StoreStats> get_store_stats_async(uint64_t store_id) const override;
  PlaxResult<plaxpb::GetOperatorResponse> get_operator(uint64_t region_id) const override;
  dwirl::future::Task<TsoResult> get_tso() const override;
  dwirl::future::Task<TsoResult> batch_get_tso(uint32_t count) const override;
  PlaxFuture<void> update_service_safe_point(std::string name, TimeStamp safe_point, Duration ttl) const override;
  const FeatureGate& feature_gate() const override;
  PlaxFuture<void> report_min_resolved_ts(uint64_t store_id, uint64_t min_resolved_ts) const override;
  PlaxFuture<void> report_region_buckets(const RegionBucketStats& stats, Duration period) const override;
  PlaxFuture<void> report_ru_metrics(resource_manager::TokenBucketsRequest request) const override;

  const CallTiming& timing() const { return timing_; }

  // The shared connection state (tests and later operations).
  const std::shared_ptr<util::Client>& shared_client() const { return shared_client_; }

  RpcClient(uint64_t cluster_id, std::shared_ptr<util::Client> shared_client,
            std::shared_ptr<dwirl::pool::ThreadPool> monitor_pool,
            std::shared_ptr<plax_proto::grpc::Environment> env, CallTiming timing = {});

 private:
  plaxpb::RequestHeader header() const;

  uint64_t cluster_id_;
  std::shared_ptr<util::Client> shared_client_;
  std::shared_ptr<dwirl::pool::ThreadPool> monitor_pool_;
  std::shared_ptr<plax_proto::grpc::Environment> env_;
  std::shared_ptr<detail::TaskCount> alive_;
  CallTiming timing_;
};

}  // namespace plax_client
