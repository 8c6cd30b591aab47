// The worker node's server object: builds the core, checks the status
// address and starts the status server; `start` resolves the listen
// address, creates the fragment-id source, starts the heartbeat and spawns
// the gRPC server; `stop` takes everything down in a fixed order.
//
// The gRPC service is plain-text HTTP/2 with no authentication: the meta
// service speaks it that way. Keep the port on a trusted network.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"
#include "vorn_shard/config/worker_node_config.h"
#include "vorn_shard/utils/frag_id/frag_id_generator.h"
#include "vorn_system/async/channel.h"
#include "vorn_system/async/join.h"
#include "worker/heartbeat.h"
#include "worker/shard_writers.h"
#include "worker/worker_node_service.h"

namespace vorn::status_server {
class StatusServer;
}

namespace vorn::worker {

inline constexpr std::string_view kServerTarget = "vorn::worker::worker_server";

// "ip:port" ("[v6]:port" for IPv6) as a socket address; no host names.
// Fails with "invalid socket address syntax".
base::Result<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

// The gRPC listen address: the text after "http://" when `grpc_address`
// begins with it, else 127.0.0.1:8510 (with a warning: the heartbeats still
// carry the configured text, so the meta service would call elsewhere).
base::Result<boost::asio::ip::tcp::endpoint> listen_addr_of(const std::string& grpc_address);

// "status_server" beside the running executable, created when missing.
base::Result<std::string> status_server_dir();

// Makes the fragment-id source of the placement service at `plax_addr`.
using FragIdSourceFactory = std::function<boost::asio::awaitable<
    base::Result<std::unique_ptr<shard::utils::frag_id::FragIDGenerator>>>(std::string plax_addr)>;

struct ServerOptions {
  CoreOptions core;
  // Empty: TSOGenerator::create.
  FragIdSourceFactory frag_ids;
  // Empty: the process's own CPU usage (ProcessStat).
  CpuSampler cpu;
  // Where the core comes from; empty: WorkerNodeServiceCore::create (etcd).
  std::function<boost::asio::awaitable<base::Result<std::shared_ptr<WorkerNodeServiceCore>>>(
      shard::config::WorkerServerConfig, CoreOptions)>
      make_core;
};

class WorkerServiceServer {
 public:
  static boost::asio::awaitable<base::Result<std::unique_ptr<WorkerServiceServer>>> new_with_writer(
      shard::config::WorkerNodeConfig config, DispatchShardWriter dispatch, ServerOptions options);
  ~WorkerServiceServer();
  WorkerServiceServer(const WorkerServiceServer&) = delete;
  WorkerServiceServer& operator=(const WorkerServiceServer&) = delete;

  // `grpc_stop` ends the gRPC server once it yields a value or its sender
  // is gone. A listen address that cannot be bound does not fail here: the
  // server task ends with that error, which the stop logs.
  boost::asio::awaitable<base::Status> start(system::async::Receiver<bool> grpc_stop);

  // Stops the gRPC server, the status server, every shard writer and the
  // heartbeat, in this order, then drops the leader observer, also when the
  // heartbeat's stop failed (its error is then the status).
  boost::asio::awaitable<base::Status> stop();

  const std::shared_ptr<WorkerNodeServiceCore>& core() const { return core_; }
  // The status server's bound address, when it runs.
  std::optional<boost::asio::ip::tcp::endpoint> status_addr() const;

 private:
  WorkerServiceServer() = default;

  shard::config::WorkerNodeConfig config_;
  DispatchShardWriter dispatch_;
  ServerOptions options_;
  std::shared_ptr<WorkerNodeServiceCore> core_;
  std::unique_ptr<status_server::StatusServer> status_server_;
  std::optional<system::async::JoinHandle<base::Status>> grpc_task_;
};

}  // namespace vorn::worker
