// The core's part of CompactFragments and ImportWrite: record the work,
// find the leader, connect, start the task body.
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "vorn_grpc/lib/debug_form.h"
#include "vorn_shard/utils/s3/upload_frag.h"
#include "vorn_system/async/task.h"
#include "worker/worker_node_service.h"

namespace asio = boost::asio;

namespace vorn::worker {

namespace {
using base::Error;
using base::ErrorKind;
using base::Status;
using meta::writer::CompactionStateKey;

// How the compaction request found its register entry, so that a failure
// before the task starts puts the entry back as it was.
enum class EntryChange { kInserted, kRevived };

// Finds the entry again by key under a new write lock: the lock that registered it was released
// before the leader lookup, so an iterator kept from then could dangle. An inserted entry is
// erased; a revived one stays, marked not alive, so that a repeat of the request can revive it
// again.
asio::awaitable<void> undo_compaction_entry(SharedRunningCompactions reg, CompactionStateKey key,
                                            EntryChange change) {
  auto guard = co_await reg->write();
  auto it = guard->find(key);
  // Gone already while no lock was held: nothing is left to restore.
  if (it == guard->end()) co_return;
  if (change == EntryChange::kInserted) {
    guard->erase(it);
  } else {
    it->second.alive = false;
  }
}
}  // namespace

asio::awaitable<Status> WorkerNodeServiceCore::compact_fragments(vorn::CompactFragRequest request,
                                                                 shard::config::WorkerNodeConfig config,
                                                                 std::string output_path) {
  auto& log = base::log::target(kCoreTarget);
  // The level is checked first so that a silenced log costs neither the read lock nor the debug
  // text. The total is taken before this request registers, so it does not include it.
  if (log.should_log(spdlog::level::info)) {
    size_t total = 0;
    {
      auto guard = co_await running_compactions->read();
      total = guard->size();
    }
    log.info("compact_fragments: start, req={}, total={}", vorn::grpc::debug(request), total);
  }
  // A request that gives no key fails before anything is registered, so this return needs no undo;
  // each failing return after the registration does.
  base::Result<CompactionStateKey> key = CompactionStateKey::from(request);
  if (!key.ok()) co_return std::move(key).error();

  EntryChange change = EntryChange::kInserted;
  {
    // Lookup and change share one write lock, so of two requests with the same key arriving
    // together only one starts a task. The lock ends with this block and is not held over the
    // network waits below.
    auto guard = co_await running_compactions->write();
    auto it = guard->find(*key);
    if (it != guard->end() && it->second.alive) {
      // A task already works on these inputs: a second one would upload a
      // second output and report twice.
      log.info("compact_fragments: duplicated compaction task, {}", vorn::grpc::debug(request));
      co_return base::ok_status();
    }
    if (it != guard->end()) {
      // Left by a task whose report failed: run it again.
      log.info("compact_fragments: duplicated compaction task, {}", vorn::grpc::debug(request));
      // Only the flag changes: the entry keeps the request it was first stored with, while the
      // task gets the new one.
      it->second.alive = true;
      change = EntryChange::kRevived;
    } else {
      // Stores a copy, because the request itself is moved into the task's input later.
      guard->emplace(*key, RunningCompaction{request, true});
    }
  }

  // Without the undo on failure the entry would stay alive with no task behind it, and each retry
  // would be answered with ok as a duplicate.
  std::optional<std::string> url = co_await get_meta_service_url();
  if (!url.has_value()) {
    co_await undo_compaction_entry(running_compactions, *key, change);
    co_return Error(ErrorKind::kRemote, std::string(kNoLeaderMessage));
  }
  base::Result<vorn::grpc::MetaServiceClient> client = co_await connect(*url);
  if (!client.ok()) {
    co_await undo_compaction_entry(running_compactions, *key, change);
    co_return std::move(client).error();
  }
  if (!options_.bodies.compaction) {
    co_await undo_compaction_entry(running_compactions, *key, change);
    co_return Error(ErrorKind::kInternal, "compaction is not available on this node");
  }
  // Past this point the method no longer undoes the entry; the input hands the register to the
  // task body.
  CompactionTaskInput input{std::move(request), std::move(config), std::move(output_path),
                            shard::utils::GrpcMetaClient(std::move(*client)), running_compactions,
                            options_.runtime};
  // Nobody waits for the task's outcome: it travels by its report and the
  // heartbeat. The node's stop aborts the task and waits for its cleanup.
  compaction_tasks->add(system::async::spawn(options_.runtime.executor, options_.bodies.compaction(std::move(input))));
  co_return base::ok_status();
}

// The request is held by reference, so the caller must keep it alive until this coroutine ends.
// Both locations are parsed before the task is recorded, so a bad one leaves no entry behind.
asio::awaitable<Status> WorkerNodeServiceCore::import_write(
    const vorn::ImportWriteRequest& request, shard::config::S3Config s3, shard::config::FragWriterConfig frag_writer,
    std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> paths) {
  auto& log = base::log::target(kCoreTarget);
  auto file = shard::backend::Backend::parse(request.file_location());
  if (!file.ok()) {
    log.warn("import_write: parse backend err={}", file.error().message());
    co_return Error(ErrorKind::kInvalidInput, file.error().to_string());
  }
  auto prefix = shard::backend::Backend::parse(request.frag_prefix());
  if (!prefix.ok()) {
    log.warn("import_write: parse backend err={}", prefix.error().message());
    co_return Error(ErrorKind::kInvalidInput, prefix.error().to_string());
  }
  const uint64_t task_id = request.task_id();
  log.info("import_write: start, task_id={}", task_id);
  {
    auto guard = co_await import_tasks->write();
    // Unlike a repeated compaction, a repeated import is refused with an error for as long as its
    // id is in the map.
    if (guard->contains(task_id)) {
      co_return Error(ErrorKind::kInvalidInput, fmt::format("import_write: duplicated task, task_id={}", task_id));
    }
    vorn::ImportWriteStatus status;
    status.set_table_id(request.table_id());
    status.set_index_id(request.index_id());
    status.set_frag_prefix(request.frag_prefix());
    guard->emplace(task_id, std::move(status));
  }

  // From here each failing return must remove the entry first, or a retry with the same task_id
  // would be refused as a duplicate.
  std::optional<std::string> url = co_await get_meta_service_url();
  if (!url.has_value()) {
    co_await remove_import_task(import_tasks, task_id);
    co_return Error(ErrorKind::kRemote, std::string(kNoLeaderMessage));
  }
  base::Result<vorn::grpc::MetaServiceClient> client = co_await connect(*url);
  if (!client.ok()) {
    co_await remove_import_task(import_tasks, task_id);
    co_return std::move(client).error();
  }
  if (!options_.bodies.import) {
    co_await remove_import_task(import_tasks, task_id);
    co_return Error(ErrorKind::kInternal, "import is not available on this node");
  }
  // The URL's own client options are not used: the node's own settings are.
  auto s3_client = shard::utils::s3::new_s3_client(std::move(s3));
  ImportTaskInput input{std::get<0>(std::move(file)->value),
                        std::get<0>(std::move(prefix)->value),
                        std::move(s3_client),
                        task_id,
                        request.table_id(),
                        request.index_id(),
                        server_config_.grpc_address,
                        std::move(frag_writer),
                        std::move(paths),
                        shard::utils::GrpcMetaClient(std::move(*client)),
                        import_tasks,
                        options_.runtime};
  // This task is not put into compaction_tasks, so the abort and the wait in the server's stop do
  // not cover it.
  system::async::spawn(options_.runtime.executor, options_.bodies.import(std::move(input)));
  co_return base::ok_status();
}

}  // namespace vorn::worker
