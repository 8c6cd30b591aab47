// The one piece of connection state every user of the placement service
// shares: the current stub, its target, the membership answer it was chosen
// from, the timestamp oracle, and the three idle streams each connection
// opens. Replaced in place, under one read-write lock, on every reconnection;
// the lock is never held across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <variant>

#include "base/result.h"
#include "dwirl/future/task.h"
#include "dwirl/future/watch.h"
#include "plax_client/client.h"
#include "plax_client/connector.h"
#include "plax_client/error.h"
#include "plax_client/target_info.h"
#include "plax_client/timestamp_oracle.h"
#include "plax_proto/grpc/environment.h"
#include "plax_proto/grpc/plax_client.h"
#include "quaro_util/timer/timer.h"
#include "security/security.h"

namespace plax_client::util {

using Instant = std::chrono::steady_clock::time_point;
using Clock = std::function<Instant()>;

// The producer end of an in-memory queue that feeds a stream's sending task;
// the stream operations that use the streams define it.
class QueueProducer {
 public:
  virtual ~QueueProducer() = default;
};

// A stream's sender slot: empty, the sending side of a freshly opened call,
// or a queue producer that replaced it at first use.
template <typename Req>
using SenderSlot =
    std::variant<std::monostate, plax_proto::grpc::StreamSender<Req>, std::unique_ptr<QueueProducer>>;

using PendingCounter = std::shared_ptr<std::atomic<uint64_t>>;

struct ReconnectBackoff {
  std::chrono::nanoseconds base;
  std::chrono::nanoseconds current;
};

// The three idle streams of one connection.
struct IdleStreams {
  plaxpb_grpc::RegionHeartbeatStream heartbeat;
  plaxpb_grpc::ReportBucketsStream buckets;
  resource_manager_grpc::TokenBucketsStream token_buckets;
};

struct Inner {
  std::shared_ptr<plax_proto::grpc::Environment> grpc_env;
  std::shared_ptr<security::SecurityManager> security_manager;
  Stub stub;
  plaxpb::GetMembersResponse members;
  TargetInfo target;
  std::shared_ptr<TimestampOracle> oracle;  // null once the client is stopped

  SenderSlot<plaxpb::RegionHeartbeatRequest> heartbeat_sender;
  std::optional<plax_proto::grpc::StreamReceiver<plaxpb::RegionHeartbeatResponse>> heartbeat_receiver;
  PendingCounter pending_heartbeats = std::make_shared<std::atomic<uint64_t>>(0);
  SenderSlot<plaxpb::ReportBucketsRequest> buckets_sender;
  std::optional<plax_proto::grpc::ClientStreamReceiver<plaxpb::ReportBucketsResponse>> buckets_receiver;
  PendingCounter pending_buckets = std::make_shared<std::atomic<uint64_t>>(0);
  SenderSlot<resource_manager::TokenBucketsRequest> token_buckets_sender;
  std::optional<plax_proto::grpc::StreamReceiver<resource_manager::TokenBucketsResponse>> token_buckets_receiver;

  Instant last_reconnect_try;
  ReconnectBackoff reconnect_backoff;
};

// What a reconnection asks of the connector: given the current membership
// answer, whether the target is direct and `force`, nothing (no change) or a
// new connection with its oracle.
using Reconnector = std::function<dwirl::future::Task<vorn::base::Result<std::optional<Connection>, Error>>(
    plaxpb::GetMembersResponse previous, bool directly_connected, bool force)>;

// Seams for tests; production leaves both empty.
struct ClientOptions {
  Clock clock;              // empty: steady_clock::now
  Reconnector reconnector;  // empty: PlaxConnector::reconnect_plax with an oracle
  ConnectorTiming connector_timing;
};

inline constexpr std::chrono::seconds kMaxReconnectWindow{3};

class Client {
 public:
  // Opens the three idle streams on `connection` (nothing is sent) and sets
  // the forwarded gauge for a forwarded target. Fails with the gRPC error
  // when a stream cannot be started; nothing is kept then.
  static vorn::base::Result<std::shared_ptr<Client>, Error> create(
      std::shared_ptr<plax_proto::grpc::Environment> grpc_env,
      std::shared_ptr<security::SecurityManager> security_manager, Connection connection,
      bool enable_forwarding, std::chrono::milliseconds retry_interval, ClientOptions options = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Installs `connection` (stub, target, members, oracle and three new idle
  // streams) in one write-locked step. When a new stream cannot be started
  // the old connection stays whole and the gRPC error is returned.
  vorn::base::Result<void, Error> update_client(Connection connection);

  // Reconnects unless the last accepted attempt is less than the current
  // window ago ("cancel reconnection due to too small interval"). The window
  // doubles (at most 3 s) when an attempt is accepted and goes back to its
  // base on any success. Lazy; the task holds a share of this state.
  dwirl::future::Task<vorn::base::Result<void, Error>> reconnect(bool force);

  // Runs `f(const Inner&)` under the read lock. `f` must not wait.
  template <typename F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(static_cast<const Inner&>(inner_));
  }
  // Runs `f(Inner&)` under the write lock. `f` must not wait.
  template <typename F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(inner_);
  }

  // The current oracle (null once stopped), taken under the read lock.
  std::shared_ptr<TimestampOracle> oracle() const;

  const quaro_util::timer::TimerHandle& timer() const { return timer_; }
  const FeatureGate& feature_gate() const { return feature_gate_; }
  bool enable_forwarding() const { return enable_forwarding_; }

  // Stops for good: later reconnections fail at once, the oracle is dropped
  // (so its stream and worker end) and `stop_signal` changes. Returns what
  // tells when the dropped oracle's worker has ended (ready at once when
  // there was none).
  std::optional<dwirl::future::WatchChanged> stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Ready once `stop` was called.
  dwirl::future::WatchChanged stop_signal() const { return stop_rx_.changed_from_now(); }

  Instant now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

 private:
  Client(Inner inner, bool enable_forwarding, ClientOptions options,
         std::pair<dwirl::future::WatchSender, dwirl::future::WatchReceiver> stop);
  static dwirl::future::Task<vorn::base::Result<void, Error>> reconnect_task(std::shared_ptr<Client> self,
                                                                              bool force);
  // The window test of both phases; true when `start` is too early.
  static bool refused(const Inner& inner, Instant start);

  mutable std::shared_mutex mu_;
  Inner inner_;
  quaro_util::timer::TimerHandle timer_;
  FeatureGate feature_gate_;
  bool enable_forwarding_;
  Clock clock_;
  Reconnector reconnector_;
  ConnectorTiming connector_timing_;
  std::atomic<bool> stopped_{false};
  dwirl::future::WatchSender stop_tx_;
  dwirl::future::WatchReceiver stop_rx_;
  std::weak_ptr<Client> self_;
};

}  // namespace plax_client::util
