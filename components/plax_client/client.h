// The placement-service client as its users see it: the cluster id, batched
// timestamps and the feature gate. `RpcClient` (rpc_client.h) implements it;
// later operations join this interface without changing these four.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "dwirl/future/task.h"
#include "plax_client/error.h"

namespace plax_client {

// The shared version number of the cluster's features: starts at 0; copies
// share one value.
class FeatureGate {
 public:
  FeatureGate() : version_(std::make_shared<std::atomic<uint64_t>>(0)) {}
  uint64_t version() const { return version_->load(std::memory_order_acquire); }
  void set_version(uint64_t v) const { version_->store(v, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> version_;
};

using TsoResult = vorn::base::Result<TimeStamp, Error>;

class PlaxClient {
 public:
  virtual ~PlaxClient() = default;

  // The cluster id settled at construction (0 when the answer had no header).
  virtual uint64_t get_cluster_id() const = 0;

  // One fresh timestamp: batch_get_tso(1).
  virtual dwirl::future::Task<TsoResult> get_tso() const = 0;

  // The highest of `count` consecutive fresh timestamps. Lazy (nothing is
  // asked before the first poll); the task may be polled on any thread and
  // must not outlive the client. Each attempt waits at most 2 s ("get
  // timestamp timeout"); oracle failures are `Other` and are not retried, so
  // a call made while the connection is being replaced can fail at once.
  virtual dwirl::future::Task<TsoResult> batch_get_tso(uint32_t count) const = 0;

  virtual const FeatureGate& feature_gate() const = 0;
};

}  // namespace plax_client
