#include "plax_client/rpc_client.h"

#include <condition_variable>
#include <mutex>

#include "dwirl/future/block_on.h"
#include "dwirl/future/delay.h"
#include "dwirl/pool/builder.h"
#include "dwirl/pool/thread_pool.h"
#include "plax_client/metrics.h"
#include "plax_client/request.h"
#include "plax_client/slog.h"
#include "quaro_util/sys/thread.h"
#include "quaro_util/timer/global_timer.h"
#include "thread_runtime/thread_tag.h"

namespace plax_client {

namespace df = dwirl::future;
using detail::KeyValue;
using detail::Level;
using detail::slog;
using vorn::base::Result;

namespace detail {

// The monitor tasks still alive; the client's release waits for none.
class TaskCount {
 public:
  class Guard {
   public:
    explicit Guard(std::shared_ptr<TaskCount> c) : c_(std::move(c)) {
      std::lock_guard lock(c_->mu_);
      ++c_->n_;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      std::lock_guard lock(c_->mu_);
      if (--c_->n_ == 0) c_->cv_.notify_all();
    }

   private:
    std::shared_ptr<TaskCount> c_;
  };
  bool wait_none(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t n_ = 0;
};

}  // namespace detail

namespace {

using detail::TaskCount;

// Ready with true when the client was stopped, false when `delay` passed
// first (or the timer failed, which only shortens the pause).
class PauseOrStop {
 public:
  PauseOrStop(df::DelayFuture delay, df::WatchChanged stop) : delay_(std::move(delay)), stop_(std::move(stop)) {}
  df::Poll<bool> poll(df::Context& cx) {
    if (stop_.poll(cx).is_ready()) return df::Poll<bool>::ready(true);
    if (delay_.poll(cx).is_ready()) return df::Poll<bool>::ready(false);
    return df::Pending;
  }

 private:
  df::DelayFuture delay_;
  df::WatchChanged stop_;
};

// Waits `span` on the global timer unless the client stops first; true when
// it stopped (or is gone).
df::Task<bool> pause(const std::weak_ptr<util::Client>& weak, std::chrono::milliseconds span) {
  std::optional<df::WatchChanged> stop;
  {
    auto client = weak.lock();
    if (!client) co_return true;
    stop.emplace(client->stop_signal());
    if (client->stopped()) co_return true;
  }
  bool stopped = co_await PauseOrStop(
      df::DelayFuture(quaro_util::timer::global_timer_handle(), std::chrono::steady_clock::now() + span),
      std::move(*stop));
  co_return stopped;
}

df::Task<void> refresh_task(std::weak_ptr<util::Client> weak, std::chrono::milliseconds update_interval,
                            std::shared_ptr<TaskCount> alive) {
  TaskCount::Guard guard(alive);
  for (;;) {
    bool stopped = co_await pause(weak, update_interval);
    if (stopped) co_return;
    auto client = weak.lock();
    if (!client) co_return;
    auto done = co_await client->reconnect(false);
    if (!done.ok()) {
      slog(Level::kWarning, [&] { return std::vector<KeyValue>{{"error", done.error().debug()}}; },
           "failed to update PLAX client");
    }
  }
}

// Whether `current` is another oracle than the `watched` one (which may be
// gone). The owners are compared, so a new oracle at a freed one's address
// still counts as another.
bool replaced(const std::weak_ptr<TimestampOracle>& watched, const std::shared_ptr<TimestampOracle>& current) {
  if (!current) return false;
  return watched.owner_before(current) || current.owner_before(watched);
}

df::Task<void> stream_watcher(std::weak_ptr<util::Client> weak, std::chrono::milliseconds retry_interval,
                              std::shared_ptr<TaskCount> alive) {
  TaskCount::Guard guard(alive);
  for (;;) {
    auto client = weak.lock();
    if (!client || client->stopped()) co_return;
    std::optional<df::WatchChanged> closed;
    std::weak_ptr<TimestampOracle> watched;
    {
      // The oracle is not kept while waiting: its request channel must be
      // able to close when the state drops it.
      auto oracle = client->oracle();
      if (!oracle) co_return;
      closed.emplace(oracle->closed());
      watched = oracle;
    }
    slog(Level::kDebug, detail::no_fields, "watching the TSO stream");
    co_await std::move(*closed);
    // A stopped client is not reconnected: that would open a new stream and
    // worker for nobody.
    if (client->stopped()) co_return;
    if (replaced(watched, client->oracle())) {
      // A reconnection dropped this oracle with its connection, and the new
      // one is already in place. Reconnecting again would tear down the
      // streams that reconnection just opened, and with them whatever was
      // queued on them since.
      slog(Level::kDebug, detail::no_fields, "TSO stream was replaced by a reconnection");
      continue;
    }
    slog(Level::kInfo, detail::no_fields, "TSO stream is closed, reconnect to PLAX");
    for (;;) {
      auto done = co_await client->reconnect(true);
      if (done.ok()) break;
      slog(Level::kWarning, [&] { return std::vector<KeyValue>{{"error", done.error().debug()}}; },
           "failed to update PLAX client");
      bool stopped = co_await pause(weak, retry_interval);
      if (stopped) co_return;
    }
  }
}

std::string thread_name_prefix(std::string_view base) {
  return thread_runtime::name_with_creator_tag(base, quaro_util::get_tag_from_thread_name());
}

df::Task<TsoResult> tso_attempt(std::shared_ptr<util::Client> client, uint32_t count,
                                std::chrono::steady_clock::time_point begun) {
  auto oracle = client->oracle();
  if (!oracle) co_return PLAX_OTHER_ERROR("TimestampRequest channel is closed");
  auto got = co_await df::timeout(oracle->get_timestamp(count), client->timer(),
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kTsoAttemptTimeout));
  if (!got) co_return PLAX_OTHER_ERROR("get timestamp timeout");
  if (got->ok()) {
    PLAX_REQUEST_HISTOGRAM_VEC().tso.observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
  }
  co_return std::move(*got);
}

}  // namespace

df::Task<Result<std::unique_ptr<RpcClient>, Error>> RpcClient::new_async(
    Config config, std::shared_ptr<plax_proto::grpc::Environment> env,
    std::shared_ptr<security::SecurityManager> security_manager) {
  return new_async(std::move(config), std::move(env), std::move(security_manager), RpcClientOptions{});
}

df::Task<Result<std::unique_ptr<RpcClient>, Error>> RpcClient::new_async(
    Config config, std::shared_ptr<plax_proto::grpc::Environment> env,
    std::shared_ptr<security::SecurityManager> security_manager, RpcClientOptions options) {
  if (!env) {
    auto made = plax_proto::grpc::Environment::create(1, thread_name_prefix("plax"));
    if (!made.ok()) co_return PLAX_OTHER_ERROR(made.error().to_string());
    env = std::move(made).value();
  }
  const int64_t attempts = construction_attempts(config.retry_max_count);
  auto pool = dwirl::pool::Builder(thread_name_prefix("plaxmonitor")).max_thread_count(1).build_future_pool();
  if (!pool.ok()) co_return PLAX_OTHER_ERROR(pool.error().to_string());
  std::shared_ptr<dwirl::pool::ThreadPool> monitor_pool(std::move(pool).value());

  PlaxConnector connector(env, security_manager, options.client.connector_timing);
  const size_t log_every = std::max<size_t>(config.retry_log_every, 1);
  std::optional<Connection> connection;
  for (int64_t i = 0; i < attempts; ++i) {
    auto validated = co_await connector.validate_endpoints(config, true);
    if (validated.ok()) {
      connection.emplace(std::move(validated).value());
      break;
    }
    if (static_cast<uint64_t>(i) % log_every == 0) {
      slog(Level::kWarning, [&] { return std::vector<KeyValue>{{"err", validated.error().debug()}}; },
           "validate PLAX endpoints failed");
    }
    if (options.on_attempt_failed) options.on_attempt_failed(i, validated.error());
    if (i + 1 >= attempts) break;
    auto waited = co_await df::DelayFuture(quaro_util::timer::global_timer_handle(),
                                           std::chrono::steady_clock::now() + config.retry_interval);
    (void)waited;  // a failed wait goes on at once
  }
  if (!connection) {
    monitor_pool.reset();
    co_return PLAX_OTHER_ERROR("endpoints are invalid");
  }

  const uint64_t cluster_id = cluster_id_of(connection->members);
  auto shared = util::Client::create(env, security_manager, std::move(*connection), config.enable_forwarding,
                                     config.retry_interval, std::move(options.client));
  if (!shared.ok()) co_return std::move(shared).error();
  auto client = std::make_unique<RpcClient>(cluster_id, std::move(shared).value(), monitor_pool, env, options.timing);
  std::weak_ptr<util::Client> weak = client->shared_client_;
  client->monitor_pool_->spawn(refresh_task(weak, config.update_interval, client->alive_));
  client->monitor_pool_->spawn(stream_watcher(weak, config.retry_interval, client->alive_));
  co_return std::move(client);
}

RpcClient::RpcClient(uint64_t cluster_id, std::shared_ptr<util::Client> shared_client,
                     std::shared_ptr<dwirl::pool::ThreadPool> monitor_pool,
                     std::shared_ptr<plax_proto::grpc::Environment> env, CallTiming timing)
    : cluster_id_(cluster_id),
      shared_client_(std::move(shared_client)),
      monitor_pool_(std::move(monitor_pool)),
      env_(std::move(env)),
      alive_(std::make_shared<TaskCount>()),
      timing_(timing) {}

RpcClient::~RpcClient() {
  // Bounds of the teardown waits: a stream that is being cancelled ends
  // within gRPC's own round trip; these only keep a broken peer from
  // hanging the release.
  constexpr auto kBound = std::chrono::seconds(10);
  if (shared_client_) {
    auto closed = shared_client_->stop();
    if (closed) {
      auto bounded = df::timeout(std::move(*closed), quaro_util::timer::global_timer_handle(),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
      (void)df::block_on(std::move(bounded));
    }
  }
  if (alive_) alive_->wait_none(kBound);
  monitor_pool_.reset();
  shared_client_.reset();
  env_.reset();
}

df::Task<TsoResult> RpcClient::get_tso() const { return batch_get_tso(1); }

df::Task<TsoResult> RpcClient::batch_get_tso(uint32_t count) const {
  const auto begun = std::chrono::steady_clock::now();
  auto attempt = [count, begun](const std::shared_ptr<util::Client>& client, std::monostate) {
    return tso_attempt(client, count, begun);
  };
  return util::make_request(std::monostate{}, std::move(attempt), shared_client_, kTsoRetryCount).execute();
}

const FeatureGate& RpcClient::feature_gate() const { return shared_client_->feature_gate(); }

}  // namespace plax_client
