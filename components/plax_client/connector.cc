/*
 * Finds a usable member of the placement cluster and returns a connection to it. At startup
 * validate_endpoints probes the configured endpoints, keeps the first membership it gets and
 * passes it to reconnect_plax. That refreshes the membership through load_members, tries the
 * leader through reconnect_leader and, when allowed, goes through a follower with try_forward. All
 * of them dial through connect, which opens a new channel and requires a membership answer on it.
 * The methods are const coroutines that hand their results back by value, so the connector keeps
 * no record of the current connection.
 */
#include "plax_client/connector.h"

#include <chrono>
#include <set>

#include <grpc/grpc.h>
#include <grpcpp/support/channel_arguments.h>

#include "dwirl/future/delay.h"
#include "plax_client/header_check.h"
#include "plax_client/metrics.h"
#include "plax_client/slog.h"
#include "proto_wire/equal.h"
#include "proto_wire/text_form.h"
#include "quaro_util/timer/global_timer.h"

namespace plax_client {

namespace df = dwirl::future;
using detail::Level;
using detail::slog;
using plax_proto::grpc::GrpcError;
using plax_proto::grpc::GrpcErrorKind;
using vorn::base::Result;

namespace {

// Decides both whether the leader is retried and whether forwarding may be tried. Any other
// status, such as PERMISSION_DENIED, does not count as a network failure.
bool is_network_failure(const GrpcError& e) {
  return e.kind() == GrpcErrorKind::kRpcFailure &&
         (e.status_code() == GRPC_STATUS_UNAVAILABLE || e.status_code() == GRPC_STATUS_DEADLINE_EXCEEDED);
}

// The result may refer into `r`, so `r` must outlive it. Without a leader it is the default
// member, which has no client URLs, so loops over its URLs do nothing.
const plaxpb::Member& leader_of(const plaxpb::GetMembersResponse& r) {
  return r.has_leader() ? r.leader() : plaxpb::Member::default_instance();
}

// The steady clock keeps durations right when the wall clock is adjusted.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string members_text(const google::protobuf::RepeatedPtrField<plaxpb::Member>& members) {
  return vorn::proto_wire::list_text_form(members);
}

// Callers run this before they move the stub and target into a Connection, since it reads both.
Result<std::shared_ptr<TimestampOracle>, Error> make_oracle(uint64_t cluster_id, const Stub& stub,
                                                            const TargetInfo& target) {
  auto options = target.call_option();
  if (!options.ok()) return std::move(options).error();
  auto oracle = TimestampOracle::create(cluster_id, stub, options.value());
  if (!oracle.ok()) return std::move(oracle).error();
  return std::make_shared<TimestampOracle>(std::move(oracle).value());
}

}  // namespace

// A missing header and a header with id 0 look the same to callers; load_members takes 0 as an id
// that is not known yet.
uint64_t cluster_id_of(const plaxpb::GetMembersResponse& members) {
  return members.has_header() ? members.header().cluster_id() : 0;
}

df::Task<Result<StubAndMembers, Error>> PlaxConnector::connect(std::string addr) const {
  slog(Level::kInfo, [&] { return std::vector<detail::KeyValue>{{"endpoints", addr}}; },
       "connecting to PLAX endpoint");
  ::grpc::ChannelArguments args;
  // For gRPC, -1 lifts the limit on message size, in both directions.
  args.SetInt(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, -1);
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, -1);
  // An idle or dead peer is noticed by a ping after 10 s that must be acknowledged within 3 s;
  // reconnection backoff starts at 1 s and is capped at 5 s.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  // Every attempt gets its own connection: a channel to a member that went
  // away must not be handed back from gRPC's shared subchannel pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  Stub stub(security_manager_->connect(std::move(args), strip_scheme(addr)), *env_);

  // An address counts as connected only once this call succeeds, so its timeout bounds how long a
  // silent endpoint can hold up the callers' loops.
  plax_proto::grpc::CallOptions options;
  options.timeout = timing_.get_members_timeout;
  const auto start = std::chrono::steady_clock::now();
  auto answer = co_await stub.get_members_async(plaxpb::GetMembersRequest(), std::move(options));
  if (!answer.ok()) {
    // A call that failed before it started has no request time worth recording, so only started
    // ones enter the histogram.
    if (answer.error().call_started()) PLAX_REQUEST_HISTOGRAM_VEC().get_members.observe(seconds_since(start));
    co_return Error(std::move(answer).error());
  }
  PLAX_REQUEST_HISTOGRAM_VEC().get_members.observe(seconds_since(start));
  co_return StubAndMembers{std::move(stub), std::move(answer).value()};
}

// Tries the member's URLs in order and stops at the first that answers. On failure the flag tells
// the caller whether the network alone was to blame.
df::Task<Attempt<MemberConnection>> PlaxConnector::connect_member(plaxpb::Member member) const {
  size_t network_failures = 0;
  for (const std::string& url : member.client_urls()) {
    auto got = co_await connect(url);
    if (got.ok()) {
      slog(Level::kInfo, [&] { return std::vector<detail::KeyValue>{{"endpoints", url}}; },
           "connected to PLAX member");
      auto c = std::move(got).value();
      co_return Attempt<MemberConnection>{MemberConnection{std::move(c.stub), url, std::move(c.members)}, false};
    }
    const auto* grpc = got.error().get_if<Error::Grpc>();
    if (grpc != nullptr && is_network_failure(*grpc)) ++network_failures;
    slog(Level::kError,
         [&] { return std::vector<detail::KeyValue>{{"endpoints", url}, {"error", got.error().debug()}}; },
         "failed to connect to PLAX member");
  }
  // One failure of another kind clears the flag: with two URLs, one UNAVAILABLE and one refused
  // for another reason, the count is 1 of 2. The size test keeps a member without URLs from
  // passing as 0 of 0.
  const bool all_network = member.client_urls_size() > 0 &&
                           network_failures == static_cast<size_t>(member.client_urls_size());
  co_return Attempt<MemberConnection>{std::nullopt, all_network};
}

// Returns the first answer that has a valid header, an acceptable cluster id and a leader.
// Unsuitable answers only move the search on, except one from a different cluster, which ends it.
df::Task<Result<plaxpb::GetMembersResponse, Error>> PlaxConnector::load_members(
    plaxpb::GetMembersResponse previous) const {
  const uint64_t previous_id = cluster_id_of(previous);
  const plaxpb::Member previous_leader = leader_of(previous);
  // The pointers refer to `previous` and `previous_leader`, which must stay alive and unmodified
  // across the awaits below.
  std::vector<const plaxpb::Member*> order;
  for (const auto& m : previous.members()) {
    if (!vorn::proto_wire::equal(m, previous_leader)) order.push_back(&m);
  }
  // The old leader goes last, so the other members are asked first about a possible change of
  // leader. If there was none, this default member adds no URLs.
  order.push_back(&previous_leader);

  for (const plaxpb::Member* member : order) {
    for (const std::string& url : member->client_urls()) {
      auto got = co_await connect(url);
      if (!got.ok()) {
        slog(Level::kError,
             [&] { return std::vector<detail::KeyValue>{{"endpoints", url}, {"error", got.error().debug()}}; },
             "connect failed");
        continue;
      }
      auto answer = std::move(got).value().members;
      auto header_ok = check_resp_header(answer.header());
      if (!header_ok.ok()) {
        slog(Level::kError,
             [&] { return std::vector<detail::KeyValue>{{"endpoints", url}, {"error", header_ok.error().debug()}}; },
             "connect plax failed");
        continue;
      }
      const uint64_t new_id = cluster_id_of(answer);
      // With a previous id of 7, an answer with 0 is skipped and one with 9 is an error. A
      // previous id of 0 accepts any id.
      if (previous_id != 0 && new_id != previous_id) {
        if (new_id == 0) {
          slog(Level::kError, detail::no_fields, "{} connect success, but cluster id is not ready", url);
          continue;
        }
        co_return PLAX_OTHER_ERROR(
            fmt::format("{} no longer belongs to cluster {}, it is in {}", url, previous_id, new_id));
      }
      // A member that knows no leader cannot help the caller, so the next URL is tried.
      if (answer.has_leader()) co_return answer;
    }
  }
  co_return PLAX_OTHER_ERROR(fmt::format("failed to connect to {}", members_text(previous.members())));
}

// Repeats connect_member while the failures are purely network ones, so leader_retries of 2 allows
// at most three tries. The deadline does not cut short a try already running.
df::Task<Attempt<StubAndUrl>> PlaxConnector::reconnect_leader(plaxpb::Member leader) const {
  int retries = timing_.leader_retries;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto attempt = co_await connect_member(leader);
    if (attempt.connected) {
      auto& c = *attempt.connected;
      co_return Attempt<StubAndUrl>{StubAndUrl{std::move(c.stub), std::move(c.url)}, attempt.network_failed};
    }
    // The deadline is tested before each wait, from before the first try.
    const bool in_time = std::chrono::steady_clock::now() - start <= timing_.leader_retry_deadline;
    // A failure of another kind ends the loop at once, and the flag is passed on because
    // reconnect_plax needs it to decide on forwarding.
    if (!attempt.network_failed || retries <= 0 || !in_time) {
      co_return Attempt<StubAndUrl>{std::nullopt, attempt.network_failed};
    }
    auto waited = co_await df::DelayFuture(quaro_util::timer::global_timer_handle(),
                                           std::chrono::steady_clock::now() + timing_.leader_retry_pause);
    (void)waited;  // a failed wait only shortens the pause
    --retries;
  }
}

// Looks for a follower that can relay requests to the leader. Each candidate must first answer for
// itself, then answer again with the forwarding options set.
df::Task<Result<StubAndTarget, Error>> PlaxConnector::try_forward(
    google::protobuf::RepeatedPtrField<plaxpb::Member> members, plaxpb::Member leader) const {
  for (const auto& member : members) {
    if (vorn::proto_wire::equal(member, leader)) continue;
    auto attempt = co_await connect_member(member);
    if (!attempt.connected) continue;
    auto follower = std::move(*attempt.connected);
    // The URLs come from the follower's own view of the leader, which may differ from `leader`; a
    // follower that reports none is passed over.
    const plaxpb::Member reported = leader_of(follower.members);
    for (const std::string& leader_url : reported.client_urls()) {
      TargetInfo target(leader_url, follower.url);
      auto options = target.call_option();
      if (!options.ok()) continue;
      auto call = std::move(options).value();
      // Set after call_option has produced the options, so that the probe has the same time limit
      // as a direct one.
      call.timeout = timing_.get_members_timeout;
      const auto start = std::chrono::steady_clock::now();
      auto answer = co_await follower.stub.get_members_async(plaxpb::GetMembersRequest(), std::move(call));
      if (answer.ok() || answer.error().call_started()) {
        PLAX_REQUEST_HISTOGRAM_VEC().get_members.observe(seconds_since(start));
      }
      // The target that worked is returned along with the stub, as later calls need the same pair.
      if (answer.ok()) co_return StubAndTarget{std::move(follower.stub), std::move(target)};
    }
  }
  co_return PLAX_OTHER_ERROR("failed to connect to followers");
}

// An empty optional means there is nothing to change, a Connection is a replacement, and an error
// means no replacement was found.
df::Task<Result<std::optional<Connection>, Error>> PlaxConnector::reconnect_plax(
    plaxpb::GetMembersResponse previous, bool directly_connected, bool force, bool enable_forwarding,
    bool create_oracle) const {
  auto loaded = co_await load_members(previous);
  if (!loaded.ok()) co_return std::move(loaded).error();
  plaxpb::GetMembersResponse answer = std::move(loaded).value();
  const plaxpb::Member leader = leader_of(answer);
  const bool unchanged = vorn::proto_wire::equal(answer, previous);
  // A connection that runs through a follower does not stop here even if the membership is
  // unchanged, so a leader that is reachable again gets picked up.
  if (!force && directly_connected && unchanged) co_return std::optional<Connection>();

  auto attempt = co_await reconnect_leader(leader);
  if (attempt.connected) {
    TargetInfo target(attempt.connected->url, "");
    std::shared_ptr<TimestampOracle> oracle;
    // The oracle must be made before the stub and `answer` are moved into the Connection below. If
    // it fails, the whole reconnection fails.
    if (create_oracle) {
      auto made = make_oracle(cluster_id_of(answer), attempt.connected->stub, target);
      if (!made.ok()) co_return std::move(made).error();
      oracle = std::move(made).value();
    }
    co_return std::optional<Connection>(
        Connection{std::move(attempt.connected->stub), std::move(target), std::move(answer), std::move(oracle)});
  }
  // Reached unforced and unchanged only when the current connection is not direct; the leader is
  // still out of reach, so no new follower is sought.
  if (!force && unchanged) {
    co_return PLAX_OTHER_ERROR(fmt::format("failed to connect to {}", vorn::proto_wire::text_form(leader)));
  }
  // A leader that failed for a reason other than the network is not bypassed. If no follower
  // works, control falls through to the general error below.
  if (enable_forwarding && attempt.network_failed) {
    auto forwarded = co_await try_forward(answer.members(), leader);
    if (forwarded.ok()) {
      auto f = std::move(forwarded).value();
      std::shared_ptr<TimestampOracle> oracle;
      if (create_oracle) {
        auto made = make_oracle(cluster_id_of(answer), f.stub, f.target);
        if (!made.ok()) co_return std::move(made).error();
        oracle = std::move(made).value();
      }
      co_return std::optional<Connection>(
          Connection{std::move(f.stub), std::move(f.target), std::move(answer), std::move(oracle)});
    }
  }
  co_return PLAX_OTHER_ERROR(fmt::format("failed to connect to {}", members_text(previous.members())));
}

// Probes every endpoint, even after one has answered, because a later one may belong to another
// cluster. Endpoints that do not respond are tolerated as long as one does.
df::Task<Result<Connection, Error>> PlaxConnector::validate_endpoints(Config config, bool create_oracle) const {
  std::set<std::string> seen;
  std::optional<uint64_t> cluster_id;
  std::optional<plaxpb::GetMembersResponse> retained;
  for (const std::string& endpoint : config.endpoints) {
    // Endpoints are compared as written, and a repeat is reported only when the loop reaches it,
    // after the earlier ones were dialled.
    if (!seen.insert(endpoint).second) {
      co_return PLAX_OTHER_ERROR(fmt::format("duplicate PLAX endpoint {}", endpoint));
    }
    auto got = co_await connect(endpoint);
    if (!got.ok()) {
      slog(Level::kInfo,
           [&] { return std::vector<detail::KeyValue>{{"endpoints", endpoint}, {"err", got.error().debug()}}; },
           "PLAX failed to respond");
      continue;
    }
    auto answer = std::move(got).value().members;
    const uint64_t id = cluster_id_of(answer);
    // The first answer sets the id to match, even if it is 0: ids 0 and then 7 are a mismatch. The
    // optional tells "no answer yet" from 0.
    if (cluster_id && *cluster_id != id) {
      co_return PLAX_OTHER_ERROR(
          fmt::format("PLAX response cluster_id mismatch, want {}, got {}", *cluster_id, id));
    }
    if (!cluster_id) cluster_id = id;
    if (!retained) retained = std::move(answer);
  }
  // An empty endpoint list ends here too.
  if (!retained) co_return PLAX_OTHER_ERROR("PLAX cluster failed to respond");

  // The probes' stubs are already gone, so this is forced to build a connection even when the
  // membership is unchanged.
  auto connected = co_await reconnect_plax(*retained, true, true, config.enable_forwarding, create_oracle);
  if (!connected.ok()) co_return std::move(connected).error();
  if (!connected.value()) co_return PLAX_OTHER_ERROR("PLAX cluster failed to respond");  // forced: unreachable
  slog(Level::kInfo,
       [&] {
         std::string list = "[";
         for (size_t i = 0; i < config.endpoints.size(); ++i) {
           if (i > 0) list += ", ";
           list += "\"" + config.endpoints[i] + "\"";
         }
         return std::vector<detail::KeyValue>{{"endpoints", list + "]"}};
       },
       "all PLAX endpoints are consistent");
  co_return std::move(*connected.value());
}

}  // namespace plax_client
