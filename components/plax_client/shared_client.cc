/*
 * Keeps the connection state shared by callers and swaps it whole when a reconnection finds
 * another connection. The state sits in one Inner under a reader-writer lock: create fills it with
 * a connection and three freshly opened streams, and update_client later replaces those parts. A
 * reconnection first passes a growing time window, then connects with no lock held, and takes the
 * lock again to install the result. The stop flag is separate from the lock; stop sets it first,
 * so that no later refresh can bring back a timestamp oracle.
 */
#include "plax_client/shared_client.h"

#include <fmt/format.h>

#include "plax_client/metrics.h"
#include "plax_client/slog.h"
#include "quaro_util/timer/global_timer.h"

namespace plax_client::util {

namespace df = dwirl::future;
using detail::KeyValue;
using detail::Level;
using detail::slog;
using vorn::base::Result;

namespace {

// Rounds down to whole milliseconds, so 1.9 ms is logged as 1.
uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Opens the three idle streams on `stub` with `target`'s options. `names`
// gives the operation names of the failure texts, which differ between
// construction and refresh.
Result<IdleStreams, Error> open_idle_streams(plax_proto::grpc::Environment& env, const Stub& stub,
                                             const TargetInfo& target, const char* buckets_name) {
  // The same options serve all three calls. On any failure the function returns early and the
  // streams opened so far go with its locals, so a caller gets either three streams or none.
  auto options = target.call_option();
  if (!options.ok()) return std::move(options).error();
  auto heartbeat = stub.region_heartbeat_opt(options.value());
  if (!heartbeat.ok()) {
    slog(Level::kError, detail::no_fields, "fail to request PLAX region_heartbeat err {}",
         heartbeat.error().to_string());
    return Error(std::move(heartbeat).error());
  }
  auto buckets = stub.report_buckets_opt(options.value());
  if (!buckets.ok()) {
    slog(Level::kError, detail::no_fields, "fail to request PLAX {} err {}", buckets_name,
         buckets.error().to_string());
    return Error(std::move(buckets).error());
  }
  // A stub of the resource manager on the same channel, released once its
  // stream is open.
  resource_manager_grpc::ResourceManagerClient rm(stub.channel(), env);
  auto tokens = rm.acquire_token_buckets_opt(options.value());
  if (!tokens.ok()) {
    slog(Level::kError, detail::no_fields, "fail to request PLAX acquire_token_buckets err {}",
         tokens.error().to_string());
    return Error(std::move(tokens).error());
  }
  return IdleStreams{std::move(heartbeat).value(), std::move(buckets).value(), std::move(tokens).value()};
}

// Cancels a sender slot's unused call (release would too; this says so).
template <typename Req>
void cancel_fresh(SenderSlot<Req>& slot) {
  // The slot is a variant. A slot that holds anything but an unused StreamSender yields null here
  // and is left alone.
  if (auto* fresh = std::get_if<plax_proto::grpc::StreamSender<Req>>(&slot)) fresh->cancel();
}

}  // namespace

Client::Client(Inner inner, bool enable_forwarding, ClientOptions options,
               std::pair<df::WatchSender, df::WatchReceiver> stop)
    : inner_(std::move(inner)),
      timer_(quaro_util::timer::global_timer_handle()),
      enable_forwarding_(enable_forwarding),
      clock_(std::move(options.clock)),
      reconnector_(std::move(options.reconnector)),
      connector_timing_(options.connector_timing),
      stop_tx_(std::move(stop.first)),
      stop_rx_(std::move(stop.second)) {}

// Opens the streams before building anything, so a failure returns the error without a client and
// without touching the forwarding gauge. The environment and the target are used first because
// both are moved into Inner below.
Result<std::shared_ptr<Client>, Error> Client::create(std::shared_ptr<plax_proto::grpc::Environment> grpc_env,
                                                      std::shared_ptr<security::SecurityManager> security_manager,
                                                      Connection connection, bool enable_forwarding,
                                                      std::chrono::milliseconds retry_interval,
                                                      ClientOptions options) {
  auto streams = open_idle_streams(*grpc_env, connection.stub, connection.target, "report_buckets");
  if (!streams.ok()) return std::move(streams).error();
  if (!connection.target.direct()) {
    REQUEST_FORWARDED_GAUGE_VEC().with_label_values({connection.target.via()}).set(1);
  }
  auto s = std::move(streams).value();
  Inner inner{std::move(grpc_env),
              std::move(security_manager),
              std::move(connection.stub),
              std::move(connection.members),
              std::move(connection.target),
              std::move(connection.oracle),
              std::move(s.heartbeat.sender),
              std::move(s.heartbeat.receiver),
              std::make_shared<std::atomic<uint64_t>>(0),
              std::move(s.buckets.sender),
              std::move(s.buckets.receiver),
              std::make_shared<std::atomic<uint64_t>>(0),
              std::move(s.token_buckets.sender),
              std::move(s.token_buckets.receiver),
              Instant{},
              ReconnectBackoff{retry_interval, retry_interval}};
  std::shared_ptr<Client> client(new Client(std::move(inner), enable_forwarding, std::move(options), df::watch_channel()));
  // The time comes from the client's own clock, so it can be set only now, over the empty Instant
  // above. Counting from creation also means that a reconnection within the first retry_interval
  // is refused.
  client->inner_.last_reconnect_try = client->now();
  // reconnect locks this back to an owning pointer for its coroutine. It has to be set before the
  // client is handed out.
  client->self_ = client;
  return client;
}

// Installs a new connection under the exclusive lock, so readers see either the old parts or the
// new ones, never a mix. They also wait while the streams are being opened.
Result<void, Error> Client::update_client(Connection connection) {
  // Taken before the lock, so the logged duration includes the wait for it.
  const Instant start = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  Inner& in = inner_;
  // Every new stream is opened before anything is replaced, so a refresh
  // that cannot start one leaves the old connection whole.
  auto streams = open_idle_streams(*in.grpc_env, connection.stub, connection.target, "region_buckets");
  if (!streams.ok()) return std::move(streams).error();
  auto s = std::move(streams).value();

  slog(Level::kInfo, detail::no_fields, "heartbeat sender and receiver are stale, refreshing ...");
  cancel_fresh(in.heartbeat_sender);
  in.heartbeat_sender = std::move(s.heartbeat.sender);
  in.heartbeat_receiver.emplace(std::move(s.heartbeat.receiver));
  slog(Level::kInfo, detail::no_fields, "buckets sender and receiver are stale, refreshing ...");
  cancel_fresh(in.buckets_sender);
  in.buckets_sender = std::move(s.buckets.sender);
  in.buckets_receiver.emplace(std::move(s.buckets.receiver));

  in.stub = std::move(connection.stub);
  in.members = std::move(connection.members);
  // A client that was stopped meanwhile keeps no oracle.
  if (!stopped()) in.oracle = std::move(connection.oracle);

  slog(Level::kInfo, detail::no_fields, "acquire_token_buckets sender and receiver are stale, refreshing ...");
  cancel_fresh(in.token_buckets_sender);
  in.token_buckets_sender = std::move(s.token_buckets.sender);
  in.token_buckets_receiver.emplace(std::move(s.token_buckets.receiver));

  // Clear the old label before setting the new one: when both targets go via the same address, the
  // gauge must end at 1, and the reverse order would leave it at 0.
  if (!in.target.direct()) REQUEST_FORWARDED_GAUGE_VEC().with_label_values({in.target.via()}).set(0);
  if (!connection.target.direct()) {
    REQUEST_FORWARDED_GAUGE_VEC().with_label_values({connection.target.via()}).set(1);
  }
  slog(Level::kInfo,
       [&] {
         return std::vector<KeyValue>{{"prev_leader", in.target.leader()},
                                      {"prev_via", in.target.via()},
                                      {"leader", connection.target.leader()},
                                      {"via", connection.target.via()}};
       },
       "update plax client");
  // Moved last, since the gauge and the log above still need both targets.
  in.target = std::move(connection.target);
  slog(Level::kWarning,
       [&] {
         return std::vector<KeyValue>{{"tag", "slow_log"},
                                      {"takes", std::to_string(whole_ms(std::chrono::steady_clock::now() - start))}};
       },
       "PLAX client refresh region heartbeat");
  return {};
}

// Tells whether an attempt begun at `start` falls inside the current window. The caller must hold
// the lock. With a window of 1000 ms and the last try at 5000, a start at 5999 is refused and one
// at 6000 passes.
bool Client::refused(const Inner& inner, Instant start) {
  // A start older than the last stamp, taken by a call that lost the race for the lock, counts as
  // zero elapsed instead of a negative time.
  const auto elapsed = start > inner.last_reconnect_try ? start - inner.last_reconnect_try
                                                        : std::chrono::steady_clock::duration::zero();
  return elapsed < inner.reconnect_backoff.current;
}

df::Task<Result<void, Error>> Client::reconnect(bool force) {
  return reconnect_task(self_.lock(), force);
}

// Holds an owning pointer in its frame, so the client outlives the awaits. Each finished call
// counts one try_connect and exactly one of cancel, failure, no_need or success.
df::Task<Result<void, Error>> Client::reconnect_task(std::shared_ptr<Client> self, bool force) {
  const auto& counter = PLAX_RECONNECT_COUNTER_VEC();
  counter.try_connect.inc();
  if (self->stopped()) {
    counter.cancel.inc();
    co_return PLAX_OTHER_ERROR("the client is stopped");
  }
  // The window is judged by the client's clock, which can be injected; the durations in the logs
  // use the steady clock.
  const Instant start = self->now();
  const auto wall_start = std::chrono::steady_clock::now();

  plaxpb::GetMembersResponse members;
  std::shared_ptr<plax_proto::grpc::Environment> env;
  std::shared_ptr<security::SecurityManager> security;
  {
    std::shared_lock lock(self->mu_);
    if (refused(self->inner_, start)) {
      counter.cancel.inc();
      co_return PLAX_OTHER_ERROR("cancel reconnection due to too small interval");
    }
    // Copied out so that the network work below runs without the lock.
    members = self->inner_.members;
    env = self->inner_.grpc_env;
    security = self->inner_.security_manager;
  }
  {
    std::unique_lock lock(self->mu_);
    // Another attempt may have passed its read phase meanwhile; the first
    // one here stamps the window, so the rest are refused.
    if (refused(self->inner_, start)) {
      counter.cancel.inc();
      co_return PLAX_OTHER_ERROR("cancel reconnection due to too small interval");
    }
    auto& b = self->inner_.reconnect_backoff;
    // Only an admitted attempt moves the stamp and doubles the window, so refused calls don't
    // prolong the wait. From 1000 ms, repeated failures give 2000, then 4000, up to the cap.
    self->inner_.last_reconnect_try = start;
    b.current = std::min<std::chrono::nanoseconds>(b.current * 2, kMaxReconnectWindow);
  }
  slog(Level::kWarning,
       [&] {
         return std::vector<KeyValue>{
             {"tag", "slow_log"}, {"takes", std::to_string(whole_ms(std::chrono::steady_clock::now() - wall_start))}};
       },
       "try reconnect plax");

  const bool direct = self->read([](const Inner& in) { return in.target.direct(); });
  // Three results are possible: an error, an empty optional when the present connection can stay,
  // or a new connection to install.
  Result<std::optional<Connection>, Error> outcome = std::optional<Connection>();
  if (self->reconnector_) {
    outcome = co_await self->reconnector_(std::move(members), direct, force);
  } else {
    PlaxConnector connector(std::move(env), std::move(security), self->connector_timing_);
    outcome = co_await connector.reconnect_plax(std::move(members), direct, force, self->enable_forwarding_, true);
  }
  if (!outcome.ok()) {
    counter.failure.inc();
    co_return std::move(outcome).error();
  }
  // Reaching the service is enough to shrink the window to its base, even if update_client then
  // fails. An error above leaves it doubled.
  self->write([](Inner& in) { in.reconnect_backoff.current = in.reconnect_backoff.base; });
  if (!outcome.value()) {
    counter.no_need.inc();
    co_return Result<void, Error>();
  }
  auto updated = self->update_client(std::move(*outcome.value()));
  if (!updated.ok()) {
    // The old connection stays in place; a refresh that could not open its
    // streams is a failed reconnection, not a success.
    counter.failure.inc();
    co_return std::move(updated).error();
  }
  counter.success.inc();
  slog(Level::kInfo,
       [&] {
         return std::vector<KeyValue>{
             {"spend", fmt::format("{}ms", whole_ms(std::chrono::steady_clock::now() - wall_start))}};
       },
       "trying to update PLAX client done");
  co_return Result<void, Error>();
}

std::shared_ptr<TimestampOracle> Client::oracle() const {
  std::shared_lock lock(mu_);
  return inner_.oracle;
}

// Returns a future for the end of the dropped oracle, or nothing if there was none, as on a second
// call.
std::optional<df::WatchChanged> Client::stop() {
  // Set before taking the lock: a refresh that locks later sees the flag and keeps no oracle,
  // while one already inside finishes first and its oracle is taken out below.
  stopped_.store(true, std::memory_order_release);
  std::shared_ptr<TimestampOracle> dropped;
  {
    std::unique_lock lock(mu_);
    dropped = std::move(inner_.oracle);
  }
  // Wakes tasks pausing on the stop signal. The flag is already set, so a task that subscribes too
  // late for this send still finds the client stopped.
  stop_tx_.send();
  if (!dropped) return std::nullopt;
  // The future must be taken while the oracle is still held. The reference is then released
  // outside the lock, so that its teardown can't block other users of the state.
  auto closed = dropped->closed();
  dropped.reset();
  return closed;
}

}  // namespace plax_client::util
