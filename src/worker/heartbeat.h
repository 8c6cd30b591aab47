// The heartbeat: the node's one regular report to the meta service, and the
// application of its answers (shards to add and to remove).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vorn_grpc/client/meta_service_client.h"
#include "vorn_grpc/generated/vorn.pb.h"
#include "vorn_system/async/channel.h"
#include "vorn_system/readable/readable_duration.h"
#include "worker/worker_node_service.h"

namespace vorn::worker {

// The CPU usage since the previous successful sample, or why it failed.
using CpuSampler = std::function<base::Result<double>()>;

// What the heartbeat task owns for its whole life.
struct HeartbeatContext {
  std::shared_ptr<WorkerNodeServiceCore> core;
  DispatchShardWriter dispatch;
  std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> paths;
  std::string addr;  // the configured grpc_address, scheme included
  std::chrono::milliseconds interval{0};
  CpuSampler cpu;
  std::optional<vorn::grpc::MetaServiceClient> client;  // set before the loop starts
  std::string client_url;  // where `client` goes, "http://host:port"
};

// seconds * 1000 + nanoseconds / 1e6, the rest dropped.
std::chrono::milliseconds heartbeat_interval_millis(const system::readable::ReadableDuration& d);

// How long one heartbeat call may take: max(interval, 10 s), so a peer that
// accepts the call and never answers cannot hold the loop (and its stop).
std::chrono::milliseconds heartbeat_call_bound(std::chrono::milliseconds interval);

// The request of one cycle: the address, the node status (always present)
// and copies of the three registers, each taken under its own read lock.
boost::asio::awaitable<vorn::WorkerNodeHeartbeatRequest> collect_heartbeat_request(
    WorkerNodeServiceCore& core, const std::string& addr, double cpu_usage);

// One cycle: sample, collect, call, apply the answer. After a failed call
// the leader is looked up again and, when its address changed, the next
// cycle goes to the new one. Every failure is logged and swallowed.
boost::asio::awaitable<void> run_one(HeartbeatContext& ctx);

// The task body: a fresh timer per cycle raced against `stop` (a value or
// every sender gone); ties are broken at random.
boost::asio::awaitable<void> heartbeat_loop(HeartbeatContext ctx, system::async::Receiver<bool> stop);

// Starts the heartbeat task and stores it in the core's slot: "get meta
// service url failed" when no leader is known, or the connector's error.
boost::asio::awaitable<base::Status> start_heartbeat_tasks(std::shared_ptr<WorkerNodeServiceCore> core,
                                                           DispatchShardWriter dispatch,
                                                           std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> paths,
                                                           CpuSampler cpu);

// Signals the heartbeat task and waits for its end; its failure is returned.
boost::asio::awaitable<base::Status> stop_heartbeat_tasks(WorkerNodeServiceCore& core);

}  // namespace vorn::worker
