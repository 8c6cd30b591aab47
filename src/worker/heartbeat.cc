/*
 * Reports this node's state to the meta service in cycles and applies the shard changes that come
 * back. start_heartbeat_tasks connects to the leader and spawns heartbeat_loop, which owns a
 * HeartbeatContext and hands it by reference to run_one in each cycle. A cycle copies the core's
 * registers into a request, races the call against a time bound, and passes an answer to
 * handle_heartbeat_response. When the call fails or is refused, the context's client and URL may
 * be replaced together for the next cycle. stop_heartbeat_tasks ends the loop through the channel
 * kept in the core's slot.
 */
#include "worker/heartbeat.h"

#include <algorithm>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "vorn_grpc/client/status_text.h"
#include "vorn_system/async/task.h"

namespace asio = boost::asio;

namespace vorn::worker {

namespace {

using base::Error;
using base::ErrorKind;
using base::Status;
// The answer, the call's status, or no answer within the bound.
using HeartbeatOutcome = std::variant<vorn::WorkerNodeHeartbeatResponse, vorn::grpc::GrpcStatus, std::monostate>;

// The client and request are taken by value so that they live in this coroutine's frame for the
// whole call.
asio::awaitable<HeartbeatOutcome> bounded_heartbeat(vorn::grpc::MetaServiceClient client,
                                                    vorn::WorkerNodeHeartbeatRequest request,
                                                    system::async::Clock* clock, std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  // The variant's index tells who won: 0 is a response, 1 a call status, 2 the sleep. run_one
  // relies on this order.
  HeartbeatOutcome out = co_await (client.worker_node_heartbeat(request) || clock->sleep(bound));
  co_return out;
}

// Only waits and reports nothing: heartbeat_loop checks both conditions again itself. The pointers
// refer to that loop's frame, which stays suspended meanwhile.
asio::awaitable<void> wait_stop_or_deadline(system::async::Receiver<bool>* stop, system::async::Clock* clock,
                                            system::async::MonoTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  co_await (stop->wait_readable() || clock->sleep_until(deadline));
}

bool coin() {
  // One generator per thread needs no lock, and nothing suspends between fetching and using it.
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
}

}  // namespace

// For example, 5 s and 1,999,999 ns give 5000 + 1 = 5001 ms.
std::chrono::milliseconds heartbeat_interval_millis(const system::readable::ReadableDuration& d) {
  return std::chrono::milliseconds(d.secs() * 1000 + d.subsec_nanos() / 1'000'000);
}

// An interval of 3 s gives a bound of 10 s, and one of 15 s gives 15 s.
std::chrono::milliseconds heartbeat_call_bound(std::chrono::milliseconds interval) {
  return std::max(interval, std::chrono::milliseconds(std::chrono::seconds(10)));
}

// Both references must outlive the coroutine; run_one awaits it directly, so they do. The three
// copies are not one snapshot, since a register may change between two locks.
asio::awaitable<vorn::WorkerNodeHeartbeatRequest> collect_heartbeat_request(WorkerNodeServiceCore& core,
                                                                           const std::string& addr,
                                                                           double cpu_usage) {
  vorn::WorkerNodeHeartbeatRequest request;
  request.set_addr(addr);
  // Present even when all its fields are defaults: an empty message on the wire.
  request.mutable_node_status()->set_cpu_usage(cpu_usage);
  {
    // Each block ends its guard before the next lock is requested, so no two registers are locked
    // together here.
    auto guard = co_await core.shard_status->read();
    request.mutable_shards()->Reserve(static_cast<int>(guard->size()));
    for (const auto& [id, status] : *guard) *request.add_shards() = status;
  }
  {
    auto guard = co_await core.running_compactions->read();
    request.mutable_compactions()->Reserve(static_cast<int>(guard->size()));
    // Only the entry's request is reported, not the rest of the entry.
    for (const auto& [key, entry] : *guard) *request.add_compactions()->mutable_request() = entry.request;
  }
  {
    auto guard = co_await core.import_tasks->read();
    request.mutable_import_tasks()->Reserve(static_cast<int>(guard->size()));
    for (const auto& [id, status] : *guard) *request.add_import_tasks() = status;
  }
  co_return request;
}

asio::awaitable<void> run_one(HeartbeatContext& ctx) {
  auto& log = base::log::target(kCoreTarget);
  double cpu = 0.0;
  // Without a sampler, or after a failed sample, the heartbeat still goes out with a usage of 0.0.
  base::Result<double> sample = ctx.cpu ? ctx.cpu() : base::Result<double>(0.0);
  if (sample.ok()) {
    cpu = *sample;
  } else {
    log.error("heartbeat_loop: failed to get cpu usage {}", sample.error().message());
  }
  vorn::WorkerNodeHeartbeatRequest request = co_await collect_heartbeat_request(*ctx.core, ctx.addr, cpu);
  // The counts are read now because the request is moved into the call, and the error log below
  // still needs them.
  const int shard_len = request.shards_size();
  const int compaction_len = request.compactions_size();
  const int import_len = request.import_tasks_size();

  system::async::Clock* clock = ctx.core->options().runtime.clock;
  // A strand of its own: the loser of the race is cancelled from the
  // winner's completion.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  HeartbeatOutcome outcome = co_await asio::co_spawn(
      strand, bounded_heartbeat(*ctx.client, std::move(request), clock, heartbeat_call_bound(ctx.interval)),
      asio::use_awaitable);

  std::string failure;
  if (outcome.index() == 2) {
    failure = fmt::format("no answer within {} ms", heartbeat_call_bound(ctx.interval).count());
  } else if (outcome.index() == 1) {
    failure = vorn::grpc::grpc_status_text(std::get<1>(outcome));
  }
  // A front that answers with an error status may be one that lost the
  // election and is still up: look the leader up then too, or the node's
  // heartbeats would stay with it and never reach the new leader. The
  // answer itself is still handled as before.
  const bool refused = outcome.index() == 0 && std::get<0>(outcome).status() != vorn::Success;
  if (refused) {
    log.warn("heartbeat_loop: meta service heartbeat answered status={}, looking up the leader",
             vorn::ErrorCode_Name(std::get<0>(outcome).status()));
  }
  if (!failure.empty() || refused) {
    if (!failure.empty()) {
      log.error("heartbeat_loop: meta service heartbeat err={}, shard_len={}, compaction_len={}, import_task_len={}",
                failure, shard_len, compaction_len, import_len);
    }
    // The leader may have moved: follow it, or the node would stay orphaned.
    std::optional<std::string> url = co_await ctx.core->get_meta_service_url();
    // An unknown leader or an unchanged URL keeps the present client. If connecting fails, client
    // and URL both stay as they were, so the next failed or refused cycle tries again.
    if (url.has_value() && *url != ctx.client_url) {
      auto fresh = vorn::grpc::MetaServiceClient::connect(*url);
      if (fresh.ok()) {
        log.info("heartbeat_loop: meta service leader moved to {}", *url);
        ctx.client = std::move(*fresh);
        ctx.client_url = *url;
      }
    }
    // After a failed call the variant holds no response, and std::get<0> below would throw.
    if (!refused) co_return;
  }
  vorn::WorkerNodeHeartbeatResponse response = std::get<0>(std::move(outcome));
  co_await ctx.core->handle_heartbeat_response(ctx.dispatch, std::move(response), ctx.paths);
}

asio::awaitable<void> heartbeat_loop(HeartbeatContext ctx, system::async::Receiver<bool> stop) {
  auto& log = base::log::target(kCoreTarget);
  system::async::Clock* clock = ctx.core->options().runtime.clock;
  for (;;) {
    // The deadline counts from the end of the previous cycle. With a 5 s interval and a cycle that
    // takes 2 s, heartbeats start 7 s apart; the first one goes out a full interval after the
    // start.
    const auto deadline = clock->now() + ctx.interval;
    bool stop_ready = false;
    bool timer_ready = false;
    for (;;) {
      auto s = stop.try_recv();
      // A closed channel counts as a stop, so dropping the sender is enough to end the loop. An
      // empty channel does not.
      stop_ready = s.ok() || s.error() == system::async::TryRecvError::kClosed;
      timer_ready = clock->now() >= deadline;
      if (stop_ready || timer_ready) break;
      auto strand = asio::make_strand(co_await asio::this_coro::executor);
      co_await asio::co_spawn(strand, wait_stop_or_deadline(&stop, clock, deadline), asio::use_awaitable);
    }
    // Both at once: either may win, so neither side can starve the other.
    const bool take_stop = stop_ready && (!timer_ready || coin());
    if (take_stop) break;
    co_await run_one(ctx);
    // try_recv has already consumed the stop value, so it must be acted on here; the next round
    // might not see it again.
    if (stop_ready) break;  // seen with the timer and lost the draw: this cycle was the last
  }
  log.info("Stop heartbeat to meta service {}", ctx.addr);
}

asio::awaitable<Status> start_heartbeat_tasks(std::shared_ptr<WorkerNodeServiceCore> core,
                                              DispatchShardWriter dispatch,
                                              std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> paths,
                                              CpuSampler cpu) {
  auto& log = base::log::target(kCoreTarget);
  log.info("Started sending heartbeats to meta service");
  auto [stop_tx, stop_rx] = system::async::channel<bool>(1);
  HeartbeatContext ctx;
  // Copied, not moved, because `core` is used again below. The context's share keeps the core
  // alive as long as the loop's frame.
  ctx.core = core;
  ctx.dispatch = std::move(dispatch);
  ctx.paths = std::move(paths);
  ctx.addr = core->server_config().grpc_address;
  ctx.interval = heartbeat_interval_millis(core->server_config().heartbeat_interval);
  ctx.cpu = std::move(cpu);
  // Lookup and connection come before the spawn, so a failure here returns with the slot untouched
  // and any earlier task still in place.
  std::optional<std::string> url = co_await core->get_meta_service_url();
  if (!url.has_value()) co_return Error(ErrorKind::kRemote, std::string(kNoLeaderMessage));
  base::Result<vorn::grpc::MetaServiceClient> client = co_await core->connect(*url);
  if (!client.ok()) co_return std::move(client).error();
  ctx.client = std::move(*client);
  ctx.client_url = *url;
  auto task = system::async::spawn(core->options().runtime.executor, heartbeat_loop(std::move(ctx), std::move(stop_rx)));
  auto slot = co_await core->heartbeat_task->write();
  // An earlier task ends on its own once its sender is dropped here.
  *slot = HeartbeatSlot{std::move(task), std::move(stop_tx)};
  co_return base::ok_status();
}

asio::awaitable<Status> stop_heartbeat_tasks(WorkerNodeServiceCore& core) {
  // This guard is held until the join is over, so another start or stop waits at the slot. A later
  // stop finds it empty and returns ok.
  auto slot = co_await core.heartbeat_task->write();
  if (!slot->has_value()) co_return base::ok_status();
  HeartbeatSlot taken = std::move(**slot);
  slot->reset();
  if (taken.stop.has_value()) {
    (void)taken.stop->try_send(true);  // an ended task is no error
    // Dropping the sender closes the channel as a second signal, should the send have failed.
    taken.stop.reset();
  }
  // A cycle already under way is finished first, including the writer shutdowns its answer asks
  // for, so this can take longer than the call bound.
  auto joined = co_await taken.task.join();
  if (!joined.ok()) co_return Error(ErrorKind::kInternal, joined.error().to_string());
  co_return base::ok_status();
}

// ---- the answer ----

asio::awaitable<void> WorkerNodeServiceCore::handle_heartbeat_response(
    DispatchShardWriter dispatch, vorn::WorkerNodeHeartbeatResponse response,
    std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> paths) {
  auto& log = base::log::target(kCoreTarget);
  // An error status means that none of the answer's shard lists are applied.
  if (response.status() != vorn::Success) {
    log.error("heartbeat: meta service heartbeat err={}", static_cast<int>(response.status()));
    co_return;
  }
  for (const vorn::AddShardRequest& add : response.to_add_shards()) {
    std::string source = "heartbeat";
    Status added = co_await add_shard(dispatch, add, paths, std::move(source));
    // A failed add is logged and the remaining shards are still tried.
    if (!added.ok()) log.error("heartbeat={}", added.error().to_string());
  }

  // Writers are taken out under the locks and shut down after both are
  // released: a shutdown waits for its uploads, which retry without limit
  // while object storage is down, and must not hold up AddShard and the
  // next heartbeats meanwhile.
  std::vector<std::pair<uint64_t, std::unique_ptr<RemovedShardWriter>>> taken;
  {
    auto status_guard = co_await shard_status->write();
    for (uint64_t id : response.to_remove_shards()) {
      auto it = status_guard->find(id);
      // An id listed twice ends here the second time, because the first pass erased its entry.
      if (it == status_guard->end()) {
        log.warn("heartbeat: remove shard not found in status={}", id);
        continue;
      }
      vorn::WorkerNodeShardStatus removed = std::move(it->second);
      status_guard->erase(it);
      log.info("heartbeat: remove shard={}, epoch={}, seq={}", id, removed.epoch(), removed.seq());
      auto writers = co_await dispatch->write();
      std::unique_ptr<RemovedShardWriter> writer = co_await writers->writers->take_shard(removed.shard_id());
      // A shard without a writer has only its status entry removed.
      if (writer) {
        // Marked under the same dispatch lock that took the writer out, so no other holder of that
        // lock sees the writer gone and the mark missing.
        writers->shutting_down.insert(removed.shard_id());
        taken.emplace_back(removed.shard_id(), std::move(writer));
      }
    }
  }
  // Shutdowns run one after another. The dispatch lock is taken only after each one ends, just to
  // clear that shard's mark.
  for (auto& [id, writer] : taken) {
    co_await writer->shutdown();
    auto writers = co_await dispatch->write();
    writers->shutting_down.erase(id);
  }
}

}  // namespace vorn::worker
