/*
 * Builds the node core that the gRPC handlers call, finds the meta service leader for it and
 * registers shards. create() connects to etcd and tries to start the leader observer within a time
 * limit; later calls read the leader's address through leader_term_, connect to it and hand the
 * client to the shard writers. add_shard() records a shard in shard_status before the slow steps
 * and removes the record if a later step returns an error. After release_leader() lookups find no
 * leader.
 */
#include "worker/worker_node_service.h"

#include <random>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "meta/meta_service_server.h"
#include "vorn_grpc/lib/debug_form.h"
#include "vorn_service_discovery/election/leader.h"
#include "vorn_system/async/task.h"

namespace asio = boost::asio;

namespace vorn::worker {

namespace {

using base::Error;
using base::ErrorKind;
using base::Status;
using service_discovery::election::LeaderTerm;

// Puts the election's LeaderTerm behind the LeaderLookup interface that the core stores. It owns
// the term, so resetting the core's lookup in release_leader() destroys the term too.
class LeaderTermLookup final : public LeaderLookup {
 public:
  explicit LeaderTermLookup(std::unique_ptr<LeaderTerm> term) : term_(std::move(term)) {}
  asio::awaitable<base::Result<std::string>> get_leader_address() override {
    return term_->get_leader_address();
  }

 private:
  std::unique_ptr<LeaderTerm> term_;
};

// One start try raced against what is left of the limit: nullopt when the
// limit came first (the try is abandoned, which the observer allows).
asio::awaitable<std::optional<Status>> start_within(LeaderTerm* term, system::async::Clock* clock,
                                                     system::async::Span remaining) {
  using namespace asio::experimental::awaitable_operators;
  // The || operator takes the first branch that ends without an exception. A failed Status is an
  // ordinary value, so it wins the race too and comes back as index 0 for the caller to retry;
  // index 1 means that the sleep ended first.
  std::variant<Status, std::monostate> first = co_await (term->start() || clock->sleep(remaining));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// Between two failed tries: without it the loop spins a core and floods
// etcd for the whole minute.
system::async::Span start_pause() {
  // One generator per thread needs no lock. Both bounds are included, so a pause is 100 to 200 ms,
  // and nodes that fail together do not all retry in step.
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 200)(rng));
}

std::string status_entry_debug(uint64_t id, const vorn::WorkerNodeShardStatus& status) {
  return fmt::format("OccupiedEntry {{ key: {}, value: {} }}", id, vorn::grpc::debug_string(status));
}

// A fresh client to the leader of the moment; the core may be gone by then.
// One connect try: the uploader calls this after each failed registration
// and retries by itself, so a leader that died is looked up again on the
// next round instead of being dialled for thirty tries (minutes) after a
// new one has been elected.
asio::awaitable<base::Result<shard::utils::GrpcMetaClient>> reresolve_leader(
    std::weak_ptr<WorkerNodeServiceCore> weak) {
  // The strong pointer is held until this coroutine ends, so the core cannot go away during the
  // lookup or the connect below.
  std::shared_ptr<WorkerNodeServiceCore> core = weak.lock();
  if (!core) co_return Error(ErrorKind::kCancelled, "the worker node service has stopped");
  std::optional<std::string> url = co_await core->get_meta_service_url();
  if (!url.has_value()) co_return Error(ErrorKind::kRemote, std::string(kNoLeaderMessage));
  base::Result<vorn::grpc::MetaServiceClient> c = co_await core->connect_once(*url);
  if (!c.ok()) co_return std::move(c).error();
  co_return shard::utils::GrpcMetaClient(std::move(*c));
}

}  // namespace

WorkerNodeServiceCore::WorkerNodeServiceCore(shard::config::WorkerServerConfig config,
                                             std::unique_ptr<LeaderLookup> leader, CoreOptions options)
    : shard_status(std::make_shared<system::async::RwLock<ShardStatusMap>>()),
      running_compactions(std::make_shared<system::async::RwLock<RunningCompactionMap>>()),
      import_tasks(std::make_shared<system::async::RwLock<ImportTaskMap>>()),
      heartbeat_task(std::make_shared<system::async::RwLock<std::optional<HeartbeatSlot>>>()),
      compaction_tasks(std::make_shared<StoppableTasks>()),
      server_config_(std::move(config)),
      options_(std::move(options)),
      leader_term_(std::make_shared<system::async::RwLock<std::unique_ptr<LeaderLookup>>>(std::move(leader))) {}

asio::awaitable<base::Result<std::shared_ptr<WorkerNodeServiceCore>>> WorkerNodeServiceCore::create(
    shard::config::WorkerServerConfig config, CoreOptions options) {
  auto& log = base::log::target(kCoreTarget);
  // Eager: an etcd that cannot be reached ends the start here, with the
  // transport's reason, instead of a minute of failed observer starts.
  auto etcd = co_await service_discovery::etcd::EtcdClient::connect(config.plax_addr);
  if (!etcd.ok()) co_return std::move(etcd).error();
  auto shared_etcd = std::make_shared<system::async::RwLock<std::shared_ptr<service_discovery::etcd::EtcdClient>>>(
      std::move(*etcd));
  auto term = std::make_unique<LeaderTerm>(std::string(kElectionPrefix), shared_etcd);
  log.info("Starting leader term for meta service, plax_addr={}, prefix={}", config.plax_addr, kElectionPrefix);

  system::async::Clock* clock = options.runtime.clock;
  const auto deadline = clock->now() + options.leader_start_limit;
  bool started = false;
  for (;;) {
    // Worked out anew each round, so all tries and pauses share one limit. With a limit of 60 s, a
    // first try that fails after 10 s and a pause of 150 ms leave 49.85 s for the next try.
    auto remaining = std::chrono::duration_cast<system::async::Span>(deadline - clock->now());
    if (remaining <= system::async::Span::zero()) break;
    // A strand of its own: the race's loser is cancelled from the winner's
    // completion, which must not run beside it.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // The raw term pointer stays valid because this coroutine owns the term and waits here until
    // the race is over.
    std::optional<Status> tried =
        co_await asio::co_spawn(strand, start_within(term.get(), clock, remaining), asio::use_awaitable);
    // No value means that the limit itself ran out, so there is nothing left to retry with. A
    // failed try falls through to the pause instead.
    if (!tried.has_value()) break;
    if (tried->ok()) {
      started = true;
      break;
    }
    auto left = std::chrono::duration_cast<system::async::Span>(deadline - clock->now());
    // Cut to the time left: with 40 ms to go, a drawn pause of 150 ms becomes 40 ms, and the check
    // at the top then ends the loop. A deadline already passed gives a value of zero or less and
    // no sleep.
    auto pause = std::min(start_pause(), left);
    if (pause > system::async::Span::zero()) co_await clock->sleep(pause);
  }
  // Running out of time is logged but does not fail create(): the core is still built, around a
  // term whose start never succeeded. Callers that need the start to have worked cannot tell it
  // from the result.
  if (!started) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.leader_start_limit).count();
    log.error("start leader term timed out after {}s", secs);
  }
  co_return std::make_shared<WorkerNodeServiceCore>(
      std::move(config), std::make_unique<LeaderTermLookup>(std::move(term)), std::move(options));
}

// Both failures, a released lookup and a failed address query, are logged here and become nullopt,
// so callers only need to report that there is no leader. The read guard is held during the query,
// which keeps release_leader() from destroying the lookup in the middle of it.
asio::awaitable<std::optional<std::string>> WorkerNodeServiceCore::get_meta_service_url() {
  auto guard = co_await leader_term_->read();
  if (!*guard) {
    base::log::target(kCoreTarget).error("failed to get meta service leader, err={}", "Leader watch was stopped");
    co_return std::nullopt;
  }
  base::Result<std::string> address = co_await (*guard)->get_leader_address();
  if (!address.ok()) {
    base::log::target(kCoreTarget).error("failed to get meta service leader, err={}", address.error().to_string());
    co_return std::nullopt;
  }
  // The scheme is added here, so a LeaderLookup has to give the address without one.
  co_return "http://" + *address;
}

asio::awaitable<base::Result<vorn::grpc::MetaServiceClient>> WorkerNodeServiceCore::connect(std::string url) {
  // A connect function given in the options replaces the real client here and in connect_once(),
  // and then both behave alike.
  if (options_.connect) {
    auto r = co_await options_.connect(std::move(url));
    co_return r;
  }
  auto r = co_await meta::MetaServiceServer::get_client(std::move(url));
  co_return r;
}

asio::awaitable<base::Result<vorn::grpc::MetaServiceClient>> WorkerNodeServiceCore::connect_once(std::string url) {
  if (options_.connect) {
    auto r = co_await options_.connect(std::move(url));
    co_return r;
  }
  // The last argument limits this to one try, unlike connect(), which leaves the number of tries
  // to get_client's default.
  auto r = co_await meta::MetaServiceServer::get_client(std::move(url), system::async::steady_clock(), 1);
  co_return r;
}

asio::awaitable<void> WorkerNodeServiceCore::release_leader() {
  // The write guard waits for lookups in progress. The slot itself stays and holds null, which
  // get_meta_service_url() tests for.
  auto guard = co_await leader_term_->write();
  guard->reset();
}

// ---- shard registration ----

asio::awaitable<Status> WorkerNodeServiceCore::add_shard(
    DispatchShardWriter dispatch, const vorn::AddShardRequest& request,
    std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> paths, std::string source) {
  auto& log = base::log::target(kCoreTarget);
  // All parts are checked before a lock is taken or a record made, so a request refused here
  // leaves nothing to undo.
  if (!request.has_table_info()) co_return Error(ErrorKind::kInvalidInput, "Missing table info");
  if (!request.has_index_info()) co_return Error(ErrorKind::kInvalidInput, "Missing index info");
  if (!request.has_shard()) co_return Error(ErrorKind::kInvalidInput, "Missing shard header");
  if (!request.has_cdc_location()) co_return Error(ErrorKind::kInvalidInput, "Missing CDC location");
  if (!request.has_upload_location()) co_return Error(ErrorKind::kInvalidInput, "Missing upload location");

  const vorn::ShardManifestHeader& header = request.shard();
  const uint64_t shard_id = header.shard_id();
  // Held until this function returns, through the leader lookup and the connect. A second request
  // for the same shard therefore waits and then sees the final outcome: the record if the first
  // one succeeded, or no record if it failed and the shard may be tried again.
  auto status_guard = co_await shard_status->write();
  auto existing = status_guard->find(shard_id);
  if (existing != status_guard->end()) {
    log.warn("{}: Ignored duplicate shard creation request: shard_id={} already exists. Occupied by {}", source,
             shard_id, status_entry_debug(existing->first, existing->second));
    // A repeat counts as success, so a sender may safely ask twice. The existing record is left as
    // it is, even if the new request carries other keys or another epoch.
    co_return base::ok_status();
  }
  vorn::WorkerNodeShardStatus record;
  record.set_start_key(header.start_key());
  record.set_end_key(header.end_key());
  record.set_shard_id(shard_id);
  record.set_epoch(header.epoch());
  record.set_seq(0);
  status_guard->emplace(shard_id, std::move(record));
  log.info("{}: Successfully registered shard_id={} in shard_status", source, shard_id);

  // Gathers what the writer needs from three places: ids from the index info, range and epoch from
  // the shard header, and this node's own address and flush interval from the server config.
  shard::utils::ShardMeta meta;
  meta.table_id = request.index_info().table_id();
  meta.index_id = request.index_info().index_id();
  meta.start_key = header.start_key();
  meta.end_key = header.end_key();
  meta.shard_id = shard_id;
  meta.epoch = header.epoch();
  meta.shard_writer = server_config_.grpc_address;
  meta.cdc_s3_last_file = request.cdc_s3_last_file();
  meta.cdc_s3_bucket = request.cdc_location().bucket();
  meta.cdc_s3_prefix = request.cdc_location().prefix();
  meta.cdc_s3_flush_interval = server_config_.cdc_s3_flush_interval;
  meta.s3_frag_upload_bucket = request.upload_location().bucket();
  meta.s3_frag_upload_prefix = request.upload_location().prefix();

  // From here on every failure takes the record out again.
  auto index = shard::utils::schema::IndexMeta::create(request.table_info(), request.index_info());
  if (!index.ok()) {
    status_guard->erase(shard_id);
    co_return std::move(index).error();
  }

  // Taken while the shard_status guard is held. Code that needs both locks must take them in this
  // order, or two tasks can wait for each other.
  auto writers = co_await dispatch->write();
  // The write guard is kept until the add below has finished, so the shutting_down set cannot
  // change between this check and the add.
  if (writers->shutting_down.contains(shard_id)) {
    status_guard->erase(shard_id);
    co_return Error(ErrorKind::kInvalidInput,
                    fmt::format("{}: shard_id={} is still shutting down, try again later", source, shard_id));
  }
  std::optional<std::string> url = co_await get_meta_service_url();
  if (!url.has_value()) {
    status_guard->erase(shard_id);
    co_return Error(ErrorKind::kRemote, std::string(kNoLeaderMessage));
  }
  base::Result<vorn::grpc::MetaServiceClient> client = co_await connect(*url);
  if (!client.ok()) {
    status_guard->erase(shard_id);
    co_return std::move(client).error();
  }
  // The uploader asks for a fresh client when its registrations keep
  // failing: the leader may have moved since this registration.
  MetaReresolve reresolve = [weak = weak_from_this()] { return reresolve_leader(weak); };
  shard::utils::GrpcMetaClient meta_client(std::move(*client));
  Status added = co_await writers->writers->add_shard(std::move(meta), std::move(*index), std::move(meta_client),
                                                      std::move(paths), std::move(reresolve));
  // The writer's own error is folded into the text and the kind becomes kOther, so callers cannot
  // tell the causes apart by kind.
  if (!added.ok()) {
    status_guard->erase(shard_id);
    co_return Error(ErrorKind::kOther, fmt::format("{}: Failed to add shard_id={} to shard_writer_manager={}",
                                                   source, shard_id, added.error().to_string()));
  }
  log.info("{}: Successfully add shard_id={} to shard_writer_manager", source, shard_id);
  co_return base::ok_status();
}

}  // namespace vorn::worker
