// The unary operations of the placement client: the blocking family, the
// asynchronous request shape and the members built on each.
#include <chrono>
#include <limits>
#include <utility>

#include "dwirl/future/block_on.h"
#include "plax_client/header_check.h"
#include "plax_client/metrics.h"
#include "plax_client/request.h"
#include "plax_client/rpc_client.h"
#include "plax_client/slog.h"
#include "plax_client/streams.h"
#include "plax_client/sync_request.h"
#include "plax_client/version.h"
#include "plax_proto/grpc/methods.h"
#include "plax_proto/message_ops.h"
#include "proto_wire/text_form.h"

namespace plax_client {

namespace df = dwirl::future;
using detail::Level;
using detail::slog;
using plaxpb_grpc::Method;
using plaxpb_grpc::unary_method;
using Steady = std::chrono::steady_clock;

namespace {

// The steady clock keeps changes of the system time out of the durations. A reading that is not
// later than `start` gives 0, so a histogram is never handed a negative time.
double seconds_since(Steady::time_point start) {
  const auto now = Steady::now();
  return now > start ? std::chrono::duration<double>(now - start).count() : 0.0;
}

// Records the time from its making to its end in `cell`, on every path.
class DurationTimer {
 public:
  // The timer keeps a reference, so `cell` must outlive it. Declared first in a member, it is
  // destroyed after the locals below it and covers their work as well.
  explicit DurationTimer(prom::Histogram& cell) : cell_(cell), start_(Steady::now()) {}
  // A copy would have its own destructor and record the same span twice.
  DurationTimer(const DurationTimer&) = delete;
  DurationTimer& operator=(const DurationTimer&) = delete;
  ~DurationTimer() { cell_.observe(seconds_since(start_)); }

 private:
  prom::Histogram& cell_;
  Steady::time_point start_;
};

// An answer without a header passes: only a header that is present can fail the check. Both the
// blocking and the asynchronous shape use this before they look at the body.
template <typename Resp>
PlaxResult<void> check_header(const Resp& resp) {
  if (!resp.has_header()) return {};
  return check_resp_header(resp.header());
}

bool is_tombstone(const metapb::Store& store) { return store.state() == metapb::Tombstone; }

// ---------------------------------------------------------------------------
// The asynchronous request shape.

// One member of the shape: its method, the duration cell (null: the member
// records nothing per answer), whether a failed transport is recorded too,
// and the start-failure text up to its placeholder.
template <typename Req, typename Resp>
struct AsyncMember {
  Method<Req, Resp> method;
  // A raw pointer that the task keeps until its answer arrives, so the histogram must live that
  // long.
  prom::Histogram* label;
  bool record_failed;
  // Not copied, so it must outlive the task; the members here pass string literals. The transport
  // error's text is appended directly, which is why the literals end in a space.
  const char* start_failure;
};

// One attempt: the stub and options are copied under the read lock, the call
// is made and awaited outside it.
template <typename Req, typename Resp, typename Out, typename Handle>
df::Task<PlaxResult<Out>> unary_attempt(std::shared_ptr<util::Client> client, Req req, AsyncMember<Req, Resp> member,
                                        Steady::time_point start, std::chrono::milliseconds deadline,
                                        Handle handle) {
  auto [stub, options] =
      client->read([](const util::Inner& in) { return std::make_pair(in.stub, in.target.call_option()); });
  // Options that cannot be built end the attempt before any call is made; nothing is timed or
  // logged on this path.
  if (!options.ok()) co_return std::move(options).error();
  plax_proto::grpc::CallOptions opts = std::move(options).value();
  // The deadline applies to this attempt alone and replaces whatever timeout the copied options
  // held. A request with several attempts can therefore take longer than one deadline.
  opts.timeout = deadline;
  auto call = stub.call_async(member.method, std::move(req), std::move(opts));
  auto got = co_await std::move(call);
  // `start` belongs to the whole request, not to this attempt. An answer that comes on a second
  // attempt is recorded with the first attempt and the pause before the second included.
  if (member.label && (got.ok() || member.record_failed)) member.label->observe(seconds_since(start));
  if (!got.ok()) {
    // Only a call that never started is logged here. One that started and then failed is returned
    // to the caller without a log line.
    if (!got.error().call_started()) {
      slog(Level::kError, detail::no_fields, "{}{}", member.start_failure, got.error().to_string());
    }
    co_return Error(std::move(got).error());
  }
  Resp resp = std::move(got).value();
  // The header is judged before `handle` runs, so handlers see only answers whose header is absent
  // or accepted. A handler with a side effect, such as raising the feature gate, relies on this
  // order.
  auto checked = check_header(resp);
  if (!checked.ok()) co_return std::move(checked).error();
  co_return handle(std::move(resp));
}

template <typename Req, typename Resp, typename Out, typename Handle>
df::Task<PlaxResult<Out>> async_request(std::shared_ptr<util::Client> client, Req req, AsyncMember<Req, Resp> member,
                                        uint64_t budget, CallTiming timing, Handle handle) {
  // This is a plain function, not a coroutine, so the clock starts when the task is built. Time
  // during which the caller leaves the task unpolled counts in the recorded duration, unless a
  // coroutine calls this at its own first poll.
  const auto start = Steady::now();
  // The closure may be run once per attempt, so it keeps `member` and `handle` and passes copies
  // of them on. A handler must therefore stay usable after a call and not move out of what it
  // captured.
  auto attempt = [member, start, deadline = timing.deadline, handle](const std::shared_ptr<util::Client>& c,
                                                                     Req r) {
    return unary_attempt<Req, Resp, Out, Handle>(c, std::move(r), member, start, deadline, handle);
  };
  return util::make_request(std::move(req), std::move(attempt), std::move(client), budget, timing.pause).execute();
}

// Members that must make a single call pass 1 instead of this budget.
constexpr uint64_t kAsyncBudget = 10;
// Counts the retries after the first call, which gives the 11 calls that the interface states for
// the blocking members.
constexpr uint64_t kSyncRetry = 10;

// Builds an empty request that already carries the cluster id, so a member only fills in its own
// fields. `report_ru_metrics` is the one operation here that sends its message without it.
template <typename Req>
Req with_header(const plaxpb::RequestHeader& header) {
  Req req;
  plaxpb::set_header(req, header);
  return req;
}

using RegionAndLeader = std::pair<metapb::Region, std::optional<metapb::Peer>>;

// The region holding `key`, with its leader. "get_region" measures only the
// building of this future.
df::Task<PlaxResult<RegionAndLeader>> get_region_and_leader(std::shared_ptr<util::Client> client,
                                                             const plaxpb::RequestHeader& header, std::string key,
                                                             CallTiming timing) {
  // The function returns an unpolled task, and this timer ends at that return. The member below
  // has a null cell, so the time of the call itself is not recorded by `unary_attempt`.
  DurationTimer timer(PLAX_REQUEST_HISTOGRAM_VEC().get_region);
  auto req = with_header<plaxpb::GetRegionRequest>(header);
  // The key is copied into the request first, because the handler takes the original by move a few
  // lines below.
  req.set_key(key);
  AsyncMember<plaxpb::GetRegionRequest, plaxpb::GetRegionResponse> member{
      plaxpb_grpc::kGetRegionMethod, nullptr, false, "fail to request PLAX get_region_async_opt err "};
  auto handle = [key = std::move(key)](plaxpb::GetRegionResponse resp) -> PlaxResult<RegionAndLeader> {
    // The handler keeps its own copy of the key for this error, since the request has been given
    // away by the time the answer is read. The key is copied into the error, so a later attempt
    // can still report it.
    if (!resp.has_region()) return Error(Error::RegionNotFound{key});
    // A region without a leader is a valid answer. It is passed on with an empty leader, and each
    // caller decides whether to keep or drop it.
    std::optional<metapb::Peer> leader;
    if (resp.has_leader()) leader = std::move(*resp.mutable_leader());
    return RegionAndLeader(std::move(*resp.mutable_region()), std::move(leader));
  };
  return async_request<plaxpb::GetRegionRequest, plaxpb::GetRegionResponse, RegionAndLeader>(
      std::move(client), std::move(req), member, kAsyncBudget, timing, std::move(handle));
}

// The whole GetRegionByID answer; the request is built and the start read at
// the first poll.
df::Task<PlaxResult<plaxpb::GetRegionResponse>> get_region_resp_by_id(std::shared_ptr<util::Client> client,
                                                                       plaxpb::RequestHeader header,
                                                                       uint64_t region_id, CallTiming timing) {
  // As a coroutine, this body does not run until the first poll, which is why the header is taken
  // by value: the callers pass a temporary that is gone by then. The plain functions beside it can
  // take a reference because they use the header before they return.
  auto req = with_header<plaxpb::GetRegionByIdRequest>(header);
  req.set_region_id(region_id);
  AsyncMember<plaxpb::GetRegionByIdRequest, plaxpb::GetRegionResponse> member{
      unary_method<plaxpb::GetRegionByIdRequest, plaxpb::GetRegionResponse>(plaxpb_grpc::kGetRegionByIdPath),
      &PLAX_REQUEST_HISTOGRAM_VEC().get_region_by_id, false, "fail to request PLAX get_region_by_id err "};
  // The answer is passed through whole, so that three members can each pick the region, the
  // buckets or the leader from the same call.
  auto handle = [](plaxpb::GetRegionResponse resp) -> PlaxResult<plaxpb::GetRegionResponse> { return resp; };
  auto task = async_request<plaxpb::GetRegionByIdRequest, plaxpb::GetRegionResponse, plaxpb::GetRegionResponse>(
      std::move(client), std::move(req), member, kAsyncBudget, timing, handle);
  auto got = co_await std::move(task);
  co_return got;
}

using StoreAndStats = std::pair<metapb::Store, plaxpb::StoreStats>;

df::Task<PlaxResult<StoreAndStats>> get_store_and_stats(std::shared_ptr<util::Client> client,
                                                        const plaxpb::RequestHeader& header, uint64_t store_id,
                                                        CallTiming timing) {
  // Serves both the store and the statistics member: one GetStore answer holds both, and each
  // caller keeps its half through `map_ok`.
  auto req = with_header<plaxpb::GetStoreRequest>(header);
  req.set_store_id(store_id);
  AsyncMember<plaxpb::GetStoreRequest, plaxpb::GetStoreResponse> member{
      unary_method<plaxpb::GetStoreRequest, plaxpb::GetStoreResponse>(plaxpb_grpc::kGetStorePath),
      &PLAX_REQUEST_HISTOGRAM_VEC().get_store_async, false, "fail to request PLAX get_store_async err "};
  auto handle = [](plaxpb::GetStoreResponse resp) -> PlaxResult<StoreAndStats> {
    metapb::Store store = resp.has_store() ? std::move(*resp.mutable_store()) : metapb::Store();
    // The check comes before the statistics are taken, so a caller that asks only for statistics
    // also gets StoreTombstone for a removed store. The error carries the store as text.
    if (is_tombstone(store)) return Error(Error::StoreTombstone{vorn::proto_wire::text_form(store)});
    plaxpb::StoreStats stats = resp.has_stats() ? std::move(*resp.mutable_stats()) : plaxpb::StoreStats();
    return StoreAndStats(std::move(store), std::move(stats));
  };
  return async_request<plaxpb::GetStoreRequest, plaxpb::GetStoreResponse, StoreAndStats>(
      std::move(client), std::move(req), member, kAsyncBudget, timing, handle);
}

template <typename T, typename U, typename F>
df::Task<PlaxResult<U>> map_ok(df::Task<PlaxResult<T>> task, F f) {
  // The inner task was already built by the caller, but it is not awaited until this one is
  // polled. An error passes through untouched and `f` is not called; `f` itself returns a plain
  // value and has no way to report a failure.
  auto got = co_await std::move(task);
  if (!got.ok()) co_return std::move(got).error();
  co_return f(std::move(got).value());
}

// The system clock is used because the value leaves the process as a time of day; the steady clock
// has no such meaning. Fractions are cut, so 1.9 s after the epoch gives 1.
uint64_t wall_clock_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch sends 0.
  return since.count() > 0 ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count())
                           : 0;
}

// ---------------------------------------------------------------------------
// The blocking family.

template <typename Resp, typename Call>
PlaxResult<Resp> blocking(const RpcClient& self, Call call) {
  // The call runs on the calling thread, and `call` may be invoked again for a retry, so it must
  // not use up its request.
  auto got = util::sync_request(*self.shared_client(), kSyncRetry, self.timing().deadline, self.timing().pause,
                                std::move(call));
  if (!got.ok()) return std::move(got).error();
  Resp resp = std::move(got).value();
  // This check sits after the retry loop, so an answer whose header is refused is returned as an
  // error at once and not asked for again. In the asynchronous shape the same check is part of
  // each attempt.
  auto checked = check_header(resp);
  if (!checked.ok()) return std::move(checked).error();
  return resp;
}

// ---------------------------------------------------------------------------
// The stream operations: each attempt only queues, so its task is ready at
// its first poll.

template <typename Req, PlaxResult<void> (*Queue)(util::Client&, Req)>
df::Task<PlaxResult<void>> queue_attempt(std::shared_ptr<util::Client> client, Req message) {
  // The coroutine owns its `client` pointer and message, so the reference handed to `Queue` is
  // valid while it runs. There is no await inside, which is why one poll finishes it.
  co_return Queue(*client, std::move(message));
}

template <typename Req, PlaxResult<void> (*Queue)(util::Client&, Req)>
PlaxFuture<void> stream_request(std::shared_ptr<util::Client> client, Req message, uint64_t budget,
                                CallTiming timing) {
  // `Queue` is a template argument, so the closure has nothing to capture and each stream gets its
  // own instantiation.
  auto attempt = [](const std::shared_ptr<util::Client>& c, Req r) { return queue_attempt<Req, Queue>(c, std::move(r)); };
  return util::make_request(std::move(message), attempt, std::move(client), budget, timing.pause).execute();
}

}  // namespace

PlaxFuture<void> RpcClient::region_heartbeat(
    uint64_t term, metapb::Region region, metapb::Peer leader, RegionHeartbeatStats stats,
    std::optional<replication_modepb::RegionReplicationStatus> replication_status) const {
  // Children of a vector live as long as the process: looked up once.
  static prom::IntCounter& sent = PLAX_HEARTBEAT_COUNTER_VEC().with_label_values({"send"});
  // Counted when the member is called, not when the message is queued. A future that is dropped
  // without a poll still adds one, and further attempts add nothing.
  sent.inc();
  auto req = with_header<plaxpb::RegionHeartbeatRequest>(header());
  *req.mutable_region() = std::move(region);
  *req.mutable_leader() = std::move(leader);
  // `stats` was taken by value, so its vectors can be emptied into the request without copying the
  // peers.
  for (auto& p : stats.peer_stats) *req.add_peer_stats() = std::move(p);
  for (auto& p : stats.peers) *req.add_pending_peers() = std::move(p);
  req.set_written_bytes(stats.written_bytes);
  req.set_written_keys(stats.written_keys);
  req.set_read_bytes(stats.read_bytes);
  req.set_read_keys(stats.read_keys);
  req.set_approx_size(stats.approx_size);
  plaxpb::TimeInterval& interval = *req.mutable_interval();
  interval.set_start_secs(stats.interval_start_secs);
  // The end of the interval is the time of this call. It is not read again at the first poll or on
  // a later attempt, so a message that waits keeps its original end.
  interval.set_end_secs(wall_clock_secs());
  req.set_approx_keys(stats.approx_keys);
  req.set_term(term);
  // Without a status the field stays unset, so the receiver can tell an absent status from an
  // empty one.
  if (replication_status) *req.mutable_replication_status() = std::move(*replication_status);
  *req.mutable_query_stats() = std::move(stats.query_stats);
  req.set_cpu_usage(stats.cpu_usage);
  return stream_request<plaxpb::RegionHeartbeatRequest, &util::queue_region_heartbeat>(shared_client_, std::move(req),
                                                                                      kAsyncBudget, timing_);
}

PlaxFuture<void> RpcClient::report_region_buckets(const RegionBucketStats& stats, Duration period) const {
  static prom::IntCounter& sent = PLAX_BUCKETS_COUNTER_VEC().with_label_values({"send"});
  sent.inc();
  metapb::Buckets buckets;
  // A report without a layout reports an empty one rather than crashing.
  static const BucketMeta kNoLayout;
  // Without a layout the report carries region id 0, version 0 and no keys, while the statistics
  // are still sent.
  const BucketMeta& layout = stats.layout ? *stats.layout : kNoLayout;
  buckets.set_region_id(layout.region_id);
  buckets.set_version(layout.version);
  // The keys are copied, because the layout is shared and read-only and other reports may use it.
  for (const auto& k : layout.keys) buckets.add_keys(k);
  *buckets.mutable_stats() = stats.stats;
  // Sent as whole milliseconds: 10 s and 500,000,000 ns give 10,500, and anything below a
  // millisecond is dropped.
  buckets.set_period_ms(period.secs * 1000 + period.nanos / 1'000'000);
  // All that is needed from `stats` is copied into the message before this member returns, so the
  // caller's object may go away before the future is polled.
  auto req = with_header<plaxpb::ReportBucketsRequest>(header());
  *req.mutable_region_counters() = layout.region_counters;
  *req.mutable_buckets() = std::move(buckets);
  return stream_request<plaxpb::ReportBucketsRequest, &util::queue_region_buckets>(shared_client_, std::move(req),
                                                                                  kAsyncBudget, timing_);
}

PlaxFuture<void> RpcClient::report_ru_metrics(resource_manager::TokenBucketsRequest request) const {
  // The budget of 1 allows a single attempt at queueing, unlike the other two stream reports. The
  // message goes out as the caller made it.
  return stream_request<resource_manager::TokenBucketsRequest, &util::queue_ru_metrics>(shared_client_,
                                                                                       std::move(request), 1, timing_);
}

// Built anew for each request, so a caller may move or change its copy freely. The cluster id is
// the only field set.
plaxpb::RequestHeader RpcClient::header() const {
  plaxpb::RequestHeader h;
  h.set_cluster_id(cluster_id_);
  return h;
}

PlaxResult<std::optional<replication_modepb::ReplicationStatus>> RpcClient::bootstrap_cluster(
    metapb::Store store, metapb::Region region) const {
  // In the blocking members that use this timer, the span covers the whole exchange, with every
  // retry and the pauses between them, and is recorded for failures too. The cells of the
  // asynchronous members are fed per answer instead.
  DurationTimer timer(PLAX_REQUEST_HISTOGRAM_VEC().bootstrap_cluster);
  auto req = with_header<plaxpb::BootstrapRequest>(header());
  *req.mutable_store() = std::move(store);
  *req.mutable_region() = std::move(region);
  // The closure borrows `req`, which is sound because `blocking` does not return before the last
  // attempt is over. The request is only read, so each retry sends the same content.
  auto resp = blocking<plaxpb::BootstrapResponse>(
      *this, [&req](const Stub& s, const plax_proto::grpc::CallOptions& o) { return s.bootstrap_opt(req, o); });
  if (!resp.ok()) return std::move(resp).error();
  // No status in the answer is a success with an empty optional, not an error.
  if (!resp.value().has_replication_status()) return std::optional<replication_modepb::ReplicationStatus>();
  return std::optional(std::move(*resp.value().mutable_replication_status()));
}

PlaxResult<bool> RpcClient::is_cluster_bootstrapped() const {
  DurationTimer timer(PLAX_REQUEST_HISTOGRAM_VEC().is_cluster_bootstrapped);
  auto req = with_header<plaxpb::IsBootstrappedRequest>(header());
  auto resp = blocking<plaxpb::IsBootstrappedResponse>(
      *this,
      [&req](const Stub& s, const plax_proto::grpc::CallOptions& o) { return s.is_bootstrapped_opt(req, o); });
  if (!resp.ok()) return std::move(resp).error();
  return resp.value().bootstrapped();
}

PlaxResult<uint64_t> RpcClient::alloc_id() const {
  DurationTimer timer(PLAX_REQUEST_HISTOGRAM_VEC().alloc_id);
  auto req = with_header<plaxpb::AllocIdRequest>(header());
  auto resp = blocking<plaxpb::AllocIdResponse>(
      *this, [&req](const Stub& s, const plax_proto::grpc::CallOptions& o) { return s.alloc_id_opt(req, o); });
  if (!resp.ok()) return std::move(resp).error();
  // Tested after `blocking` has returned, so an answer with id 0 fails the call at once and is not
  // retried.
  if (resp.value().id() == 0) return PLAX_OTHER_ERROR("plax alloc weird id 0");
  return resp.value().id();
}

PlaxResult<bool> RpcClient::is_recovering_marked() const {
  DurationTimer timer(PLAX_REQUEST_HISTOGRAM_VEC().is_recovering_marked);
  auto req = with_header<plaxpb::IsSnapshotRecoveringRequest>(header());
  auto resp = blocking<plaxpb::IsSnapshotRecoveringResponse>(
      *this, [&req](const Stub& s, const plax_proto::grpc::CallOptions& o) {
        return s.is_snapshot_recovering_opt(req, o);
      });
  if (!resp.ok()) return std::move(resp).error();
  return resp.value().marked();
}

PlaxResult<std::optional<replication_modepb::ReplicationStatus>> RpcClient::put_store(metapb::Store store) const {
  DurationTimer timer(PLAX_REQUEST_HISTOGRAM_VEC().put_store);
  auto req = with_header<plaxpb::PutStoreRequest>(header());
  *req.mutable_store() = std::move(store);
  auto resp = blocking<plaxpb::PutStoreResponse>(
      *this, [&req](const Stub& s, const plax_proto::grpc::CallOptions& o) { return s.put_store_opt(req, o); });
  if (!resp.ok()) return std::move(resp).error();
  // As in `bootstrap_cluster`, a store can be accepted without any replication status coming back.
  if (!resp.value().has_replication_status()) return std::optional<replication_modepb::ReplicationStatus>();
  return std::optional(std::move(*resp.value().mutable_replication_status()));
}

PlaxResult<metapb::Store> RpcClient::get_store(uint64_t store_id) const {
  DurationTimer timer(PLAX_REQUEST_HISTOGRAM_VEC().get_store);
  auto req = with_header<plaxpb::GetStoreRequest>(header());
  req.set_store_id(store_id);
  auto resp = blocking<plaxpb::GetStoreResponse>(
      *this, [&req](const Stub& s, const plax_proto::grpc::CallOptions& o) { return s.get_store_opt(req, o); });
  if (!resp.ok()) return std::move(resp).error();
  // This path does not go through `get_store_and_stats`, so the rules for a missing and for a
  // tombstone store are repeated here. A change to one place needs the same change in the other,
  // or the two forms of the operation would differ.
  metapb::Store store = resp.value().has_store() ? std::move(*resp.value().mutable_store()) : metapb::Store();
  if (is_tombstone(store)) return Error(Error::StoreTombstone{vorn::proto_wire::text_form(store)});
  return store;
}

PlaxFuture<metapb::Store> RpcClient::get_store_async(uint64_t store_id) const {
  // The temporary header is safe to pass by reference here: the request is filled before
  // `get_store_and_stats` returns.
  return map_ok<StoreAndStats, metapb::Store>(get_store_and_stats(shared_client_, header(), store_id, timing_),
                                              [](StoreAndStats p) { return std::move(p.first); });
}

PlaxResult<std::vector<metapb::Store>> RpcClient::get_all_stores(bool exclude_tombstones) const {
  DurationTimer timer(PLAX_REQUEST_HISTOGRAM_VEC().get_all_stores);
  auto req = with_header<plaxpb::GetAllStoresRequest>(header());
  // The filter is applied by the service. The list is not filtered again here, and with `false` a
  // tombstone store is an ordinary element, not the error that `get_store` makes of it.
  req.set_exclude_tombstones(exclude_tombstones);
  auto resp = blocking<plaxpb::GetAllStoresResponse>(
      *this,
      [&req](const Stub& s, const plax_proto::grpc::CallOptions& o) { return s.get_all_stores_opt(req, o); });
  if (!resp.ok()) return std::move(resp).error();
  // A reference into `resp`, which stays alive until the return, so the stores can be moved out
  // one by one instead of copied.
  auto& stores = *resp.value().mutable_stores();
  return std::vector<metapb::Store>(std::make_move_iterator(stores.begin()), std::make_move_iterator(stores.end()));
}

PlaxResult<metapb::Cluster> RpcClient::get_cluster_config() const {
  DurationTimer timer(PLAX_REQUEST_HISTOGRAM_VEC().get_cluster_config);
  auto req = with_header<plaxpb::GetClusterConfigRequest>(header());
  auto resp = blocking<plaxpb::GetClusterConfigResponse>(
      *this, [&req](const Stub& s, const plax_proto::grpc::CallOptions& o) {
        return s.get_cluster_config_opt(req, o);
      });
  if (!resp.ok()) return std::move(resp).error();
  // An answer without a cluster is a success with an empty configuration.
  return resp.value().has_cluster() ? std::move(*resp.value().mutable_cluster()) : metapb::Cluster();
}

PlaxResult<metapb::Region> RpcClient::get_region(std::string key) const {
  // This member drives the asynchronous task itself instead of using `blocking`, so it has to make
  // the executor check on its own, before it starts to wait.
  plax_proto::grpc::debug_check_outside_executor("get_region");
  auto got = df::block_on(get_region_and_leader(shared_client_, header(), std::move(key), timing_));
  if (!got.ok()) return std::move(got).error();
  return std::move(got).value().first;
}

PlaxFuture<metapb::Region> RpcClient::get_region_async(std::string key) const {
  return map_ok<RegionAndLeader, metapb::Region>(get_region_and_leader(shared_client_, header(), std::move(key), timing_),
                                                 [](RegionAndLeader p) { return std::move(p.first); });
}

PlaxResult<RegionWithLeader> RpcClient::get_region_info(std::string key) const {
  plax_proto::grpc::debug_check_outside_executor("get_region_info");
  // The wait covers all attempts of the task, which has the asynchronous budget and not the retry
  // count of the `blocking` members.
  auto got = df::block_on(get_region_and_leader(shared_client_, header(), std::move(key), timing_));
  if (!got.ok()) return std::move(got).error();
  auto p = std::move(got).value();
  return RegionWithLeader{std::move(p.first), std::move(p.second)};
}

PlaxFuture<RegionWithLeader> RpcClient::get_region_info_async(std::string key) const {
  // Only the shape changes: the pair becomes the public struct and an empty leader stays empty.
  return map_ok<RegionAndLeader, RegionWithLeader>(
      get_region_and_leader(shared_client_, header(), std::move(key), timing_),
      [](RegionAndLeader p) { return RegionWithLeader{std::move(p.first), std::move(p.second)}; });
}

PlaxFuture<std::optional<metapb::Region>> RpcClient::get_region_by_id(uint64_t region_id) const {
  return map_ok<plaxpb::GetRegionResponse, std::optional<metapb::Region>>(
      get_region_resp_by_id(shared_client_, header(), region_id, timing_), [](plaxpb::GetRegionResponse r) {
        // An unknown id gives an empty optional, while a lookup by key reports RegionNotFound for
        // the same kind of answer.
        return r.has_region() ? std::optional(std::move(*r.mutable_region())) : std::nullopt;
      });
}

PlaxFuture<std::optional<metapb::Buckets>> RpcClient::get_buckets_by_id(uint64_t region_id) const {
  return map_ok<plaxpb::GetRegionResponse, std::optional<metapb::Buckets>>(
      get_region_resp_by_id(shared_client_, header(), region_id, timing_), [](plaxpb::GetRegionResponse r) {
        // The region itself is dropped, so a caller cannot tell an unknown region from a known one
        // without buckets.
        return r.has_buckets() ? std::optional(std::move(*r.mutable_buckets())) : std::nullopt;
      });
}

PlaxFuture<std::optional<std::pair<metapb::Region, metapb::Peer>>> RpcClient::get_region_leader_by_id(
    uint64_t region_id) const {
  using Pair = std::pair<metapb::Region, metapb::Peer>;
  return map_ok<plaxpb::GetRegionResponse, std::optional<Pair>>(
      get_region_resp_by_id(shared_client_, header(), region_id, timing_),
      [](plaxpb::GetRegionResponse r) -> std::optional<Pair> {
        // Both parts are required. A region that is known but has no leader gives the same empty
        // result as an unknown id; `get_region_by_id` tells the two apart.
        if (!r.has_region() || !r.has_leader()) return std::nullopt;
        return Pair(std::move(*r.mutable_region()), std::move(*r.mutable_leader()));
      });
}

PlaxFuture<plaxpb::AskSplitResponse> RpcClient::ask_split(metapb::Region region) const {
  auto req = with_header<plaxpb::AskSplitRequest>(header());
  *req.mutable_region() = std::move(region);
  // A null check is not needed for this cell, but failed calls leave no trace in it:
  // `record_failed` is false, so it holds the times of answers only.
  AsyncMember<plaxpb::AskSplitRequest, plaxpb::AskSplitResponse> member{
      unary_method<plaxpb::AskSplitRequest, plaxpb::AskSplitResponse>(plaxpb_grpc::kAskSplitPath),
      &PLAX_REQUEST_HISTOGRAM_VEC().ask_split, false, "fail to request PLAX ask_split err "};
  auto handle = [](plaxpb::AskSplitResponse r) -> PlaxResult<plaxpb::AskSplitResponse> { return r; };
  return async_request<plaxpb::AskSplitRequest, plaxpb::AskSplitResponse, plaxpb::AskSplitResponse>(
      shared_client_, std::move(req), member, kAsyncBudget, timing_, handle);
}

PlaxFuture<plaxpb::AskBatchSplitResponse> RpcClient::ask_batch_split(metapb::Region region, uint64_t count) const {
  auto req = with_header<plaxpb::AskBatchSplitRequest>(header());
  *req.mutable_region() = std::move(region);
  // The cut is made visible by the mask: a count of 0x1'0000'0002 is sent as 2, with no error to
  // the caller.
  req.set_split_count(static_cast<uint32_t>(count & 0xFFFF'FFFFull));
  AsyncMember<plaxpb::AskBatchSplitRequest, plaxpb::AskBatchSplitResponse> member{
      unary_method<plaxpb::AskBatchSplitRequest, plaxpb::AskBatchSplitResponse>(plaxpb_grpc::kAskBatchSplitPath),
      &PLAX_REQUEST_HISTOGRAM_VEC().ask_batch_split, false, "fail to request PLAX ask_batch_split err "};
  auto handle = [](plaxpb::AskBatchSplitResponse r) -> PlaxResult<plaxpb::AskBatchSplitResponse> { return r; };
  return async_request<plaxpb::AskBatchSplitRequest, plaxpb::AskBatchSplitResponse, plaxpb::AskBatchSplitResponse>(
      shared_client_, std::move(req), member, kAsyncBudget, timing_, handle);
}

PlaxFuture<plaxpb::StoreHeartbeatResponse> RpcClient::store_heartbeat(
    plaxpb::StoreStats stats, std::optional<plaxpb::StoreReport> report,
    std::optional<replication_modepb::StoreDrAutoSyncStatus> dr_autosync_status) const {
  auto req = with_header<plaxpb::StoreHeartbeatRequest>(header());
  // The end is stamped before the statistics are moved into the request. Only the end is set; the
  // start stays as the caller left it.
  plaxpb::mut_interval(stats).set_end_secs(wall_clock_secs());
  *req.mutable_stats() = std::move(stats);
  if (report) plaxpb::set_store_report(req, std::move(*report));
  if (dr_autosync_status) *req.mutable_dr_auto_sync_status() = std::move(*dr_autosync_status);
  // `record_failed` is true here, unlike in the other members, so a heartbeat that gets no answer
  // still shows in the histogram. With one call at most, each heartbeat adds at most one
  // observation.
  AsyncMember<plaxpb::StoreHeartbeatRequest, plaxpb::StoreHeartbeatResponse> member{
      unary_method<plaxpb::StoreHeartbeatRequest, plaxpb::StoreHeartbeatResponse>(plaxpb_grpc::kStoreHeartbeatPath),
      &PLAX_REQUEST_HISTOGRAM_VEC().store_heartbeat, true, "fail to request PLAX store_heartbeat err "};
  // The gate is captured by value, and copies share one version number, so raising this copy is
  // seen by everyone who holds the client's gate.
  auto handle = [gate = shared_client_->feature_gate()](
                    plaxpb::StoreHeartbeatResponse r) -> PlaxResult<plaxpb::StoreHeartbeatResponse> {
    // Reached only for an answer that passed the header check, so a refused answer cannot raise
    // the gate.
    raise_feature_gate(gate, r.cluster_version());
    return r;
  };
  // The budget of 1 is what keeps a heartbeat from being repeated; its interval and statistics
  // describe one moment.
  return async_request<plaxpb::StoreHeartbeatRequest, plaxpb::StoreHeartbeatResponse, plaxpb::StoreHeartbeatResponse>(
      shared_client_, std::move(req), member, 1, timing_, handle);
}

PlaxFuture<void> RpcClient::report_batch_split(std::vector<metapb::Region> regions) const {
  auto req = with_header<plaxpb::ReportBatchSplitRequest>(header());
  // The regions keep the order in which the caller listed them.
  for (auto& r : regions) *req.add_regions() = std::move(r);
  AsyncMember<plaxpb::ReportBatchSplitRequest, plaxpb::ReportBatchSplitResponse> member{
      unary_method<plaxpb::ReportBatchSplitRequest, plaxpb::ReportBatchSplitResponse>(
          plaxpb_grpc::kReportBatchSplitPath),
      &PLAX_REQUEST_HISTOGRAM_VEC().report_batch_split, false, "fail to request PLAX report_batch_split err "};
  // The body of the answer is ignored, but a bad header still fails the future, because that check
  // runs before this handler.
  auto handle = [](plaxpb::ReportBatchSplitResponse) -> PlaxResult<void> { return {}; };
  return async_request<plaxpb::ReportBatchSplitRequest, plaxpb::ReportBatchSplitResponse, void>(
      shared_client_, std::move(req), member, kAsyncBudget, timing_, handle);
}

PlaxResult<void> RpcClient::scatter_region(RegionWithLeader region) const {
  DurationTimer timer(PLAX_REQUEST_HISTOGRAM_VEC().scatter_region);
  auto req = with_header<plaxpb::ScatterRegionRequest>(header());
  // The id and the leader are taken out before `region.region` is moved into the request below;
  // reading them later would mean reading a moved-from object.
  req.set_region_id(region.region.id());
  if (region.leader) *req.mutable_leader() = std::move(*region.leader);
  *req.mutable_region() = std::move(region.region);
  auto resp = blocking<plaxpb::ScatterRegionResponse>(
      *this,
      [&req](const Stub& s, const plax_proto::grpc::CallOptions& o) { return s.scatter_region_opt(req, o); });
  // Success means only that the answer's header was accepted; nothing else in the answer is looked
  // at.
  if (!resp.ok()) return std::move(resp).error();
  return {};
}

PlaxFuture<uint64_t> RpcClient::get_gc_safe_point() const {
  auto req = with_header<plaxpb::GetGcSafePointRequest>(header());
  AsyncMember<plaxpb::GetGcSafePointRequest, plaxpb::GetGcSafePointResponse> member{
      unary_method<plaxpb::GetGcSafePointRequest, plaxpb::GetGcSafePointResponse>(plaxpb_grpc::kGetGcSafePointPath),
      &PLAX_REQUEST_HISTOGRAM_VEC().get_gc_safe_point, false, "fail to request PLAX get_gc_saft_point err "};
  // The value is handed on as received, with no test for 0.
  auto handle = [](plaxpb::GetGcSafePointResponse r) -> PlaxResult<uint64_t> { return r.safe_point(); };
  return async_request<plaxpb::GetGcSafePointRequest, plaxpb::GetGcSafePointResponse, uint64_t>(
      shared_client_, std::move(req), member, kAsyncBudget, timing_, handle);
}

PlaxResult<std::vector<plaxpb::Region>> RpcClient::scan_regions(std::string start_key, std::string end_key,
                                                                int32_t limit) const {
  DurationTimer timer(PLAX_REQUEST_HISTOGRAM_VEC().scan_regions);
  auto req = with_header<plaxpb::ScanRegionsRequest>(header());
  req.set_start_key(std::move(start_key));
  req.set_end_key(std::move(end_key));
  // The limit is sent unchanged; a zero or negative value is not treated specially here.
  req.set_limit(limit);
  auto resp = blocking<plaxpb::ScanRegionsResponse>(
      *this,
      [&req](const Stub& s, const plax_proto::grpc::CallOptions& o) { return s.scan_regions_opt(req, o); });
  // `batch_load_regions` gets each of its pages through this member, so every page has its own
  // retries and its own entry in the histogram.
  if (!resp.ok()) return std::move(resp).error();
  auto& regions = *resp.value().mutable_regions();
  return std::vector<plaxpb::Region>(std::make_move_iterator(regions.begin()), std::make_move_iterator(regions.end()));
}

// Walks the key range page by page, starting each scan at the end key of the last region received.
// The pages stay separate in the result. If a page ends with end key "m", the next scan starts at
// "m".
PlaxResult<std::vector<std::vector<plaxpb::Region>>> RpcClient::batch_load_regions(std::string start_key,
                                                                                   std::string end_key) const {
  constexpr int32_t kPage = 128;
  std::vector<std::vector<plaxpb::Region>> batches;
  std::string key = std::move(start_key);
  for (;;) {
    auto page = scan_regions(key, end_key, kPage);
    // A failure on any page fails the whole load, and the pages collected so far are discarded.
    if (!page.ok()) return std::move(page).error();
    if (page.value().empty()) break;
    batches.push_back(std::move(page).value());
    // The reference points into `batches`, not into `page`, whose content has just been moved. It
    // must not be used after the next `push_back`, which can move the pages.
    const plaxpb::Region& last = batches.back().back();
    // A last entry without a region counts as having an empty end key and therefore ends the walk,
    // since there is no key to go on from.
    std::string next = last.has_region() ? last.region().end_key() : std::string();
    if (next.empty()) break;
    // A service answering a page that ends at or before where it began would
    // make this loop ask for the same page for ever.
    if (next <= key) {
      // With the current key at "m", an end key of "m" or "c" lands here, while "n" goes on. From
      // an empty start key, any non-empty end key is progress.
      return PLAX_OTHER_ERROR("scan_regions made no progress: the next start key does not move past the current one");
    }
    key = std::move(next);
  }
  return batches;
}

PlaxFuture<plaxpb::StoreStats> RpcClient::get_store_stats_async(uint64_t store_id) const {
  // The tombstone rule of the shared helper holds here too, so statistics of a removed store are
  // an error and not an empty value.
  return map_ok<StoreAndStats, plaxpb::StoreStats>(get_store_and_stats(shared_client_, header(), store_id, timing_),
                                                   [](StoreAndStats p) { return std::move(p.second); });
}

PlaxResult<plaxpb::GetOperatorResponse> RpcClient::get_operator(uint64_t region_id) const {
  DurationTimer timer(PLAX_REQUEST_HISTOGRAM_VEC().get_operator);
  auto req = with_header<plaxpb::GetOperatorRequest>(header());
  req.set_region_id(region_id);
  // The whole answer is the result, so the value from `blocking` is returned directly, with its
  // errors.
  return blocking<plaxpb::GetOperatorResponse>(
      *this,
      [&req](const Stub& s, const plax_proto::grpc::CallOptions& o) { return s.get_operator_opt(req, o); });
}

PlaxFuture<void> RpcClient::update_service_safe_point(std::string name, TimeStamp safe_point, Duration ttl) const {
  auto req = with_header<plaxpb::UpdateServiceGcSafePointRequest>(header());
  req.set_service_name(std::move(name));
  // Converted once and used twice, so that the time to live judged in the handler is exactly the
  // one that was sent.
  const int64_t ttl_secs = ttl_whole_seconds(ttl);
  req.set_ttl_secs(ttl_secs);
  req.set_safe_point(safe_point);
  AsyncMember<plaxpb::UpdateServiceGcSafePointRequest, plaxpb::UpdateServiceGcSafePointResponse> member{
      unary_method<plaxpb::UpdateServiceGcSafePointRequest, plaxpb::UpdateServiceGcSafePointResponse>(
          plaxpb_grpc::kUpdateServiceGcSafePointPath),
      &PLAX_REQUEST_HISTOGRAM_VEC().update_service_safe_point, false,
      "fail to request PLAX update_service_safe_point err "};
  auto handle = [ttl_secs, safe_point](plaxpb::UpdateServiceGcSafePointResponse r) -> PlaxResult<void> {
    // With 60 s, a safe point of 100 and a service minimum of 120, the result is an error holding
    // both numbers; a minimum of 100 passes. With zero or negative seconds the comparison is
    // skipped and any minimum is accepted.
    if (ttl_secs > 0 && r.min_safe_point() > safe_point) {
      return Error(Error::UnsafeServiceGcSafePoint{safe_point, r.min_safe_point()});
    }
    return {};
  };
  return async_request<plaxpb::UpdateServiceGcSafePointRequest, plaxpb::UpdateServiceGcSafePointResponse, void>(
      shared_client_, std::move(req), member, kAsyncBudget, timing_, handle);
}

PlaxFuture<void> RpcClient::report_min_resolved_ts(uint64_t store_id, uint64_t min_resolved_ts) const {
  auto req = with_header<plaxpb::ReportMinResolvedTsRequest>(header());
  req.set_store_id(store_id);
  req.set_min_resolved_ts(min_resolved_ts);
  AsyncMember<plaxpb::ReportMinResolvedTsRequest, plaxpb::ReportMinResolvedTsResponse> member{
      unary_method<plaxpb::ReportMinResolvedTsRequest, plaxpb::ReportMinResolvedTsResponse>(
          plaxpb_grpc::kReportMinResolvedTsPath),
      &PLAX_REQUEST_HISTOGRAM_VEC().min_resolved_ts, false, "fail to request PLAX min_resolved_ts err "};
  // As with `report_batch_split`, only the header of the answer can turn a delivered report into
  // an error.
  auto handle = [](plaxpb::ReportMinResolvedTsResponse) -> PlaxResult<void> { return {}; };
  // A report that fails is given back to the caller after one call, and since `record_failed` is
  // false it adds nothing to the histogram.
  return async_request<plaxpb::ReportMinResolvedTsRequest, plaxpb::ReportMinResolvedTsResponse, void>(
      shared_client_, std::move(req), member, 1, timing_, handle);
}

}  // namespace plax_client
