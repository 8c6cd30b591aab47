// The placement-service client as its users see it: 35 operations in a
// fixed order (the order of the dispatch table, never to be changed).
// `RpcClient` (rpc_client.h) implements it.
//
// Three result shapes: a plain value (`feature_gate`); a `PlaxResult`, made
// on the calling thread, which blocks it for the whole call (never call those
// inside an executor: a debug build stops the process there); and a
// `PlaxFuture`, a lazy task that sends nothing before its first poll, may be
// polled on any thread, and cancels its call in flight when dropped. A
// future must not outlive the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "dwirl/future/task.h"
#include "plax_client/error.h"
#include "plax_proto/metapb.pb.h"
#include "plax_proto/plaxpb.pb.h"
#include "plax_proto/replication_modepb.pb.h"
#include "plax_proto/resource_manager.pb.h"

namespace plax_client {

// The shared version number of the cluster's features: starts at 0; copies
// share one value.
class FeatureGate {
 public:
  FeatureGate() : version_(std::make_shared<std::atomic<uint64_t>>(0)) {}
  uint64_t version() const { return version_->load(std::memory_order_acquire); }
  void set_version(uint64_t v) const { version_->store(v, std::memory_order_release); }
  // Raises the version to `v` unless it already is `v` or higher; true when
  // this call raised it. Concurrent raises keep the highest.
  bool raise_to(uint64_t v) const {
    uint64_t current = version_->load(std::memory_order_acquire);
    while (current < v) {
      if (version_->compare_exchange_weak(current, v, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return true;
      }
    }
    return false;
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> version_;
};

using TsoResult = vorn::base::Result<TimeStamp, Error>;

template <typename T>
using PlaxResult = vorn::base::Result<T, Error>;
template <typename T>
using PlaxFuture = dwirl::future::Task<PlaxResult<T>>;

// A span as whole seconds and nanoseconds; seconds may exceed what a signed
// 64-bit count holds.
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;
};

// A region and its leader peer, when one is known.
struct RegionWithLeader {
  metapb::Region region;
  std::optional<metapb::Peer> leader;
};

// A region's statistics for one heartbeat; each number goes to the request
// field named beside it.
struct RegionHeartbeatStats {
  std::vector<plaxpb::PeerStats> peer_stats;  // field 4
  std::vector<metapb::Peer> peers;            // field 5 (pending peers)
  uint64_t written_bytes = 0;                 // field 6
  uint64_t written_keys = 0;                  // field 7
  uint64_t read_bytes = 0;                    // field 8
  uint64_t read_keys = 0;                     // field 9
  uint64_t approx_size = 0;                   // field 10
  uint64_t approx_keys = 0;                   // field 13
  uint64_t cpu_usage = 0;                     // field 17
  plaxpb::QueryStats query_stats;             // field 16
  uint64_t interval_start_secs = 0;           // field 12, its start
};

// The bucket layout of one region, shared read-only between reports.
struct BucketMeta {
  uint64_t region_id = 0;  // Buckets field 1
  uint64_t version = 0;    // Buckets field 2
  std::vector<std::string> keys;
  metapb::RegionCounterPair region_counters;
};

struct RegionBucketStats {
  std::shared_ptr<const BucketMeta> layout;
  metapb::BucketStats stats;
};

class PlaxClient {
 public:
  virtual ~PlaxClient() = default;

  // 1. The cluster id settled at construction (0 when the answer had no header).
  virtual uint64_t get_cluster_id() const = 0;
  // 2-7: blocking calls, retried on transport failures only (at most 11
  // calls, 2 s each, a forced reconnection between them).
  virtual PlaxResult<std::optional<replication_modepb::ReplicationStatus>> bootstrap_cluster(
      metapb::Store store, metapb::Region region) const = 0;
  virtual PlaxResult<bool> is_cluster_bootstrapped() const = 0;
  // An id of 0 is an error.
  virtual PlaxResult<uint64_t> alloc_id() const = 0;
  virtual PlaxResult<bool> is_recovering_marked() const = 0;
  virtual PlaxResult<std::optional<replication_modepb::ReplicationStatus>> put_store(
      metapb::Store store) const = 0;
  // A tombstone store is StoreTombstone; no store is an empty one.
  virtual PlaxResult<metapb::Store> get_store(uint64_t store_id) const = 0;
  // 8.
  virtual PlaxFuture<metapb::Store> get_store_async(uint64_t store_id) const = 0;
  // 9-10.
  virtual PlaxResult<std::vector<metapb::Store>> get_all_stores(bool exclude_tombstones) const = 0;
  virtual PlaxResult<metapb::Cluster> get_cluster_config() const = 0;
  // 11-14: the region holding `key`; none is RegionNotFound with the key.
  virtual PlaxResult<metapb::Region> get_region(std::string key) const = 0;
  virtual PlaxFuture<metapb::Region> get_region_async(std::string key) const = 0;
  virtual PlaxResult<RegionWithLeader> get_region_info(std::string key) const = 0;
  virtual PlaxFuture<RegionWithLeader> get_region_info_async(std::string key) const = 0;
  // 15-17: absent parts of the answer are none, not errors.
  virtual PlaxFuture<std::optional<metapb::Region>> get_region_by_id(uint64_t region_id) const = 0;
  virtual PlaxFuture<std::optional<metapb::Buckets>> get_buckets_by_id(uint64_t region_id) const = 0;
  virtual PlaxFuture<std::optional<std::pair<metapb::Region, metapb::Peer>>> get_region_leader_by_id(
      uint64_t region_id) const = 0;
  // 18: succeeds once the message is queued for the RegionHeartbeat stream.
  virtual PlaxFuture<void> region_heartbeat(uint64_t term, metapb::Region region, metapb::Peer leader,
                                            RegionHeartbeatStats stats,
                                            std::optional<replication_modepb::RegionReplicationStatus>
                                                replication_status) const = 0;
  // 19-22.
  virtual PlaxFuture<plaxpb::AskSplitResponse> ask_split(metapb::Region region) const = 0;
  // Only the low 32 bits of `count` are sent.
  virtual PlaxFuture<plaxpb::AskBatchSplitResponse> ask_batch_split(metapb::Region region,
                                                                    uint64_t count) const = 0;
  // One call, never retried; raises the feature gate to the cluster version.
  virtual PlaxFuture<plaxpb::StoreHeartbeatResponse> store_heartbeat(
      plaxpb::StoreStats stats, std::optional<plaxpb::StoreReport> report,
      std::optional<replication_modepb::StoreDrAutoSyncStatus> dr_autosync_status) const = 0;
  virtual PlaxFuture<void> report_batch_split(std::vector<metapb::Region> regions) const = 0;
  // 23: blocking.
  virtual PlaxResult<void> scatter_region(RegionWithLeader region) const = 0;
  // 24.
  virtual PlaxFuture<uint64_t> get_gc_safe_point() const = 0;
  // 25-26: blocking; the paged load asks 128 regions a page.
  virtual PlaxResult<std::vector<plaxpb::Region>> scan_regions(std::string start_key, std::string end_key,
                                                               int32_t limit) const = 0;
  virtual PlaxResult<std::vector<std::vector<plaxpb::Region>>> batch_load_regions(std::string start_key,
                                                                                  std::string end_key) const = 0;
  // 27.
  virtual PlaxFuture<plaxpb::StoreStats> get_store_stats_async(uint64_t store_id) const = 0;
  // 28: blocking.
  virtual PlaxResult<plaxpb::GetOperatorResponse> get_operator(uint64_t region_id) const = 0;

  // 29. One fresh timestamp: batch_get_tso(1).
  virtual dwirl::future::Task<TsoResult> get_tso() const = 0;

  // 30. The highest of `count` consecutive fresh timestamps. Lazy (nothing is
  // asked before the first poll); the task may be polled on any thread and
  // must not outlive the client. Each attempt waits at most 2 s ("get
  // timestamp timeout"); oracle failures are `Other` and are not retried, so
  // a call made while the connection is being replaced can fail at once.
  virtual dwirl::future::Task<TsoResult> batch_get_tso(uint32_t count) const = 0;

  // 31: with a positive time to live, a service minimum above `safe_point`
  // is UnsafeServiceGcSafePoint.
  virtual PlaxFuture<void> update_service_safe_point(std::string name, TimeStamp safe_point,
                                                     Duration ttl) const = 0;

  // 32.
  virtual const FeatureGate& feature_gate() const = 0;

  // 33: one call, never retried.
  virtual PlaxFuture<void> report_min_resolved_ts(uint64_t store_id, uint64_t min_resolved_ts) const = 0;
  // 34-35: succeed once the message is queued for its stream; the stream's
  // answers are never acted on, and a message lost on a broken stream is not
  // reported to its caller.
  virtual PlaxFuture<void> report_region_buckets(const RegionBucketStats& stats, Duration period) const = 0;
  virtual PlaxFuture<void> report_ru_metrics(resource_manager::TokenBucketsRequest request) const = 0;
};

}  // namespace plax_client
