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

// Seams of construction: the shared state's clock and connector pauses, and
// a hook told of every failed construction attempt (its index and error).
struct RpcClientOptions {
  util::ClientOptions client;
  std::function<void(int64_t attempt, const Error& error)> on_attempt_failed;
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
  dwirl::future::Task<TsoResult> get_tso() const override;
  dwirl::future::Task<TsoResult> batch_get_tso(uint32_t count) const override;
  const FeatureGate& feature_gate() const override;

  // The shared connection state (tests and later operations).
  const std::shared_ptr<util::Client>& shared_client() const { return shared_client_; }

  RpcClient(uint64_t cluster_id, std::shared_ptr<util::Client> shared_client,
            std::shared_ptr<dwirl::pool::ThreadPool> monitor_pool,
            std::shared_ptr<plax_proto::grpc::Environment> env);

 private:
  uint64_t cluster_id_;
  std::shared_ptr<util::Client> shared_client_;
  std::shared_ptr<dwirl::pool::ThreadPool> monitor_pool_;
  std::shared_ptr<plax_proto::grpc::Environment> env_;
  std::shared_ptr<detail::TaskCount> alive_;
};

}  // namespace plax_client
