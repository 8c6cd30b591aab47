/*
 * Runs changes to an index's segment list as tasks on a one-thread pool, while a second pool
 * writes merged segments. Adds and commits end by asking the merge policy for candidates, and each
 * candidate becomes a job on the merge pool. A merge job that has written its segment schedules an
 * end-merge task and blocks until that task has swapped the sources for the result, so the swap
 * cannot interleave with a commit. Copies of the handle share one Inner, and two reader-writer
 * locks guard the policy and the last written meta, which any thread may read.
 */
#include "fulmex/src/indexer/segment_updater.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "fulmex/src/indexer/garbage_collection.h"
#include "fulmex/common/worker_pool.h"

namespace fulmex::indexer {

namespace {

constexpr const char* kTaskFailedText =
    "A segment_updater future did not succeed. This should never happen.";
constexpr const char* kMergeFailedText = "Merge operation failed.";
constexpr const char* kKilledText = "Segment updater killed";
// Raised again after a merge panic was reported through the merge's result,
// so the pool's failure handler sees the failure but does not log it twice.
constexpr const char* kPanicMarker = "Panic caught in merge thread";

spdlog::logger& updater_log() {
  static spdlog::logger& log = vorn::base::log::target("fulmex::indexer::segment_updater");
  return log;
}

// The text of an abnormal failure, the way a panic's payload is read: a
// thrown exception's what(), a thrown string, or "UNKNOWN".
std::string panic_text(const std::exception_ptr& failure) {
  // An exception_ptr cannot be inspected directly, so it is thrown again and sorted by handler. A
  // thrown int such as 42 matches none of the typed handlers and ends as "UNKNOWN".
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text;
  } catch (const std::string& text) {
    return text;
  } catch (...) {
  }
  return "UNKNOWN";
}

// Only a thrown string literal (`const char*`) counts as a fixed text; the
// marker is the one fixed text that is expected and stays quiet.
void on_merge_pool_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const char* text) {
    // Wrapping one side in a string_view compares the characters, not the two pointers.
    if (std::string_view(text) != kPanicMarker) updater_log().error("uncaught merge panic");
  } catch (...) {
  }
}

// Builds a result that is complete before it is returned, so a caller handles an immediate refusal
// and a later failure in the same way.
template <typename T>
FutureResult<T> refused(FulmexError error) {
  auto [result, producer] = FutureResult<T>::create(kTaskFailedText);
  std::move(producer).complete(std::move(error));
  // `result` names a structured binding, which a return statement does not move from by itself.
  return std::move(result);
}

std::string optional_meta_debug(const std::optional<index::SegmentMeta>& meta) {
  return meta ? fmt::format("Some({})", segment_meta_debug(*meta)) : std::string("None");
}

}  // namespace

struct SegmentUpdater::Inner {
  Inner(index::Index index, std::shared_ptr<OpstampCounter> opstamps,
        SegmentUpdaterServices services)
      : index(std::move(index)), opstamps(std::move(opstamps)), services(std::move(services)) {}

  index::Index index;
  std::shared_ptr<OpstampCounter> opstamps;
  SegmentUpdaterServices services;
  std::unique_ptr<SegmentManager> segment_manager;
  MergeOperationInventory merge_operations;
  // Goes from false to true and never back: stop() is its one writer.
  std::atomic<bool> stopped{false};

  mutable std::shared_mutex active_meta_mu;
  // Replaced as a whole and never edited, so a reader that holds the old pointer keeps a
  // consistent snapshot while a newer meta is published.
  std::shared_ptr<const index::IndexMeta> active_meta;  // guarded by active_meta_mu

  mutable std::shared_mutex merge_policy_mu;
  std::shared_ptr<const MergePolicy> merge_policy;  // guarded by merge_policy_mu

  // Last, so they stop first: jobs still queued hold their own handle, so
  // everything above outlives them anyway.
  std::unique_ptr<common::WorkerPool> merge_pool;
  std::unique_ptr<common::WorkerPool> updater_pool;
};

Result<SegmentUpdater> SegmentUpdater::create(index::Index index,
                                              std::shared_ptr<OpstampCounter> opstamps,
                                              std::unique_ptr<DeleteQueuePosition> delete_cursor,
                                              size_t num_merge_threads,
                                              SegmentUpdaterServices services) {
  VORN_ASSIGN_OR_RETURN(index::IndexMeta first,
                        index::load_metas(index.directory(), index.segment_registry()));
  auto inner = std::make_shared<Inner>(std::move(index), std::move(opstamps), std::move(services));
  // The cursor is only lent here and is freed when create() returns, so the entries need copies of
  // their own.
  inner->segment_manager = SegmentManager::from_committed(first.segments, delete_cursor.get());

  // The single thread is what puts tasks in order. With two, an add could slip in between a
  // commit's snapshot of the entries and its replacement of the registers.
  auto updater_pool = common::WorkerPool::start(1, [](size_t) { return std::string("segment_updater"); });
  if (!updater_pool.ok()) {
    return FulmexError::system_error("Failed to spawn segment updater thread");
  }
  inner->updater_pool = std::move(updater_pool).value();
  auto merge_pool = common::WorkerPool::start(
      num_merge_threads, [](size_t i) { return fmt::format("merge_thread_{}", i); },
      &on_merge_pool_failure);
  if (!merge_pool.ok()) {
    return FulmexError::system_error("Failed to spawn segment merging thread");
  }
  inner->merge_pool = std::move(merge_pool).value();

  VORN_ASSIGN_OR_RETURN(index::IndexMeta active,
                        index::load_metas(inner->index.directory(), inner->index.segment_registry()));
  // This snapshot is what load_meta() returns until the first successful save.
  inner->active_meta = std::make_shared<const index::IndexMeta>(std::move(active));
  inner->merge_policy = std::make_shared<const LogMergePolicy>();
  return SegmentUpdater(std::move(inner));
}

std::shared_ptr<const MergePolicy> SegmentUpdater::get_merge_policy() const {
  // The pointer is copied under the lock and used after its release, so a slow policy does not
  // hold up set_merge_policy().
  std::shared_lock lock(inner_->merge_policy_mu);
  return inner_->merge_policy;
}

void SegmentUpdater::set_merge_policy(std::shared_ptr<const MergePolicy> policy) const {
  std::unique_lock lock(inner_->merge_policy_mu);
  inner_->merge_policy = std::move(policy);
}

std::shared_ptr<const index::IndexMeta> SegmentUpdater::load_meta() const {
  std::shared_lock lock(inner_->active_meta_mu);
  return inner_->active_meta;
}

// Cancels nothing: queued tasks still run and merges can still finish writing, but schedule_task()
// refuses new work from here on. The release store pairs with the acquire load in is_stopped().
void SegmentUpdater::stop() const { inner_->stopped.store(true, std::memory_order_release); }

bool SegmentUpdater::is_stopped() const {
  return inner_->stopped.load(std::memory_order_acquire);
}

const SegmentManager& SegmentUpdater::segment_manager() const { return *inner_->segment_manager; }

const MergeOperationInventory& SegmentUpdater::merge_operations() const {
  return inner_->merge_operations;
}

template <typename T, typename Task>
FutureResult<T> SegmentUpdater::schedule_task(Task task) const {
  // Covers the moment of scheduling only. A stop that comes later lets the queued task run, which
  // is why save_metas_impl() looks at the flag again before it writes.
  if (is_stopped()) return refused<T>(FulmexError::system_error(kKilledText));
  auto [result, producer] = FutureResult<T>::create(kTaskFailedText);
  inner_->updater_pool->spawn(
      [task = std::move(task), producer = std::move(producer)]() mutable {
        // A task that throws drops the producer unsent: the waiter gets the
        // "did not succeed" error instead of the exception.
        std::move(producer).complete(task());
      });
  return std::move(result);
}

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) const {
  return schedule_task<void>([self = *this, entry = std::move(entry)]() mutable -> Result<void> {
    self.inner_->segment_manager->add_uncommitted(std::move(entry));
    self.consider_merge_options();
    return {};
  });
}

FutureResult<uint64_t> SegmentUpdater::schedule_commit(uint64_t opstamp,
                                                       std::optional<std::string> payload) const {
  return schedule_task<uint64_t>([self = *this, opstamp, payload = std::move(payload)]() mutable {
    return self.commit_task(opstamp, std::move(payload));
  });
}

Result<void> SegmentUpdater::advance_deletes(SegmentEntry& entry, uint64_t target_opstamp) const {
  // Without a delete service the entry passes unchanged, and that counts as success.
  if (!inner_->services.advance_deletes) return {};
  return inner_->services.advance_deletes(inner_->index.segment(entry.meta()), entry,
                                          target_opstamp);
}

Result<uint64_t> SegmentUpdater::commit_task(uint64_t opstamp,
                                             std::optional<std::string> payload) const {
  // Deletes are applied to copies of the entries, so an error in one of them returns before
  // replace_committed() and leaves both registers as they were.
  std::vector<SegmentEntry> entries = inner_->segment_manager->all_entries();
  for (auto& entry : entries) VORN_RETURN_IF_ERROR(advance_deletes(entry, opstamp));
  inner_->segment_manager->replace_committed(std::move(entries));
  // Written before the collection, so that files named by the old meta.json are removed only after
  // a new one has taken its place. The collection's outcome is ignored because the commit already
  // stands by then.
  VORN_RETURN_IF_ERROR(save_metas_impl(opstamp, std::move(payload), /*refuse_when_stopped=*/true));
  (void)garbage_collect_files(inner_->index);
  consider_merge_options();
  return opstamp;
}

Result<void> SegmentUpdater::save_metas(uint64_t opstamp,
                                        std::optional<std::string> payload) const {
  return save_metas_impl(opstamp, std::move(payload), /*refuse_when_stopped=*/false);
}

Result<void> SegmentUpdater::save_metas_impl(uint64_t opstamp, std::optional<std::string> payload,
                                             bool refuse_when_stopped) const {
  if (is_stopped()) {
    // A commit that reported success here would hand its caller an opstamp
    // whose meta.json does not exist; only the end of a merge may skip.
    if (refuse_when_stopped) return FulmexError::system_error(kKilledText);
    return {};
  }
  inner_->segment_manager->drop_fully_deleted();
  std::vector<index::SegmentMeta> metas = inner_->segment_manager->committed_metas();
  // Segments with max_doc 5, 9 and 7 are written as 9, 7, 5; equal sizes keep the order in which
  // the register gave them.
  std::stable_sort(metas.begin(), metas.end(),
                   [](const auto& a, const auto& b) { return a.max_doc() > b.max_doc(); });
  auto meta = std::make_shared<index::IndexMeta>(index::IndexMeta{
      inner_->index.settings(), std::move(metas), inner_->index.schema(), opstamp,
      std::move(payload)});
  // Disk first, memory second: if the write fails, load_meta() still returns the last meta that
  // was written. The lock below covers the pointer swap and not the file write, so readers are not
  // held up by I/O.
  VORN_RETURN_IF_ERROR(index::save_metas(*meta, inner_->index.directory()));
  std::unique_lock lock(inner_->active_meta_mu);
  inner_->active_meta = std::move(meta);
  return {};
}

MergeOperation SegmentUpdater::make_merge_operation(
    std::vector<index::SegmentId> segment_ids) const {
  return MergeOperation(inner_->merge_operations, load_meta()->opstamp, std::move(segment_ids));
}

FutureResult<std::optional<index::SegmentMeta>> SegmentUpdater::start_merge(
    MergeOperation op) const {
  using Out = std::optional<index::SegmentMeta>;
  if (op.segment_ids().empty()) {
    return refused<Out>(FulmexError::invalid_argument("Segment_ids cannot be empty."));
  }
  auto entries = inner_->segment_manager->entries_for_merge(op.segment_ids());
  if (!entries.ok()) {
    updater_log().warn("Starting the merge failed for the following reason. This is not fatal. {}",
                       entries.error().to_string());
    // Returning destroys `op`, which takes its ids out of the inventory, so the segments can be
    // offered for merging again.
    return refused<Out>(std::move(entries).error());
  }
  updater_log().info("Starting merge  - {}", segment_ids_debug(op.segment_ids()));
  auto [result, producer] = FutureResult<Out>::create(kMergeFailedText);
  // The operation sits in an optional so that the job can end it at a chosen point, rather than
  // whenever the pool destroys the closure.
  inner_->merge_pool->spawn([self = *this, entries = std::move(entries).value(),
                             op = std::optional<MergeOperation>(std::move(op)),
                             producer = std::move(producer)]() mutable {
    std::optional<Result<std::optional<SegmentEntry>>> merged;
    std::exception_ptr failure;
    try {
      merged.emplace(self.run_merge(std::move(entries), op->delete_opstamp()));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // The waiter is answered before the operation is released, so right after a failed merge the
      // ids may still count as in merge for a moment. wait_merging_thread() covers that gap.
      std::move(producer).complete(
          FulmexError::system_error("Merge thread panicked: " + panic_text(failure)));
      op.reset();
      entries.clear();
      throw kPanicMarker;
    }
    if (!merged->ok()) {
      updater_log().warn("Merge of {} was cancelled: {}", segment_ids_debug(op->segment_ids()),
                         merged->error().debug_string());
      std::move(producer).complete(std::move(*merged).error());
      op.reset();
      return;
    }
    // No copy of a source entry may remain here while the merge ends, because the collection at
    // the end keeps the files of metas that are still in use.
    entries.clear();
    std::move(producer).complete(self.end_merge(std::move(*op), std::move(*merged).value()));
  });
  return std::move(result);
}

Result<std::optional<SegmentEntry>> SegmentUpdater::run_merge(std::vector<SegmentEntry> entries,
                                                              uint64_t delete_opstamp) const {
  uint64_t live_docs = 0;
  // Sources with 2 of 2 documents deleted and with no documents at all add up to 0. The merge then
  // gives no entry, and neither a new segment nor a call to the merger is needed.
  for (const auto& entry : entries) live_docs += entry.meta().num_docs();
  if (live_docs == 0) return std::optional<SegmentEntry>();

  // Registered in the index's registry now, so a collection running while
  // the merge writes cannot take the new files for garbage.
  const index::Segment target = inner_->index.new_segment();
  for (auto& entry : entries) VORN_RETURN_IF_ERROR(advance_deletes(entry, delete_opstamp));
  // Cloned after the deletes were applied, so the merged segment starts reading the delete queue
  // behind what its sources have already taken in. front() exists because start_merge() refuses an
  // empty id list.
  std::unique_ptr<DeleteQueuePosition> cursor = entries.front().clone_cursor();

  std::vector<index::Segment> sources;
  sources.reserve(entries.size());
  // Built after advance_deletes(), which may have given an entry a new meta; segments made earlier
  // would miss those deletes.
  for (const auto& entry : entries) sources.push_back(inner_->index.segment(entry.meta()));
  if (!inner_->services.merge_segments) {
    return FulmexError::internal_error("No segment merger is installed.");
  }
  VORN_ASSIGN_OR_RETURN(uint32_t num_docs,
                        inner_->services.merge_segments(inner_->index, sources, target));
  index::SegmentMeta meta = target.meta().with_max_doc(num_docs);
  return std::optional<SegmentEntry>(SegmentEntry(std::move(meta), std::move(cursor)));
}

// Runs on a merge thread and waits for the updater thread. Called from an updater task it would
// deadlock, since the one thread would wait for itself.
Result<std::optional<index::SegmentMeta>> SegmentUpdater::end_merge(
    MergeOperation op, std::optional<SegmentEntry> result) const {
  std::optional<index::SegmentMeta> kept;
  // Copied before `result` moves into the task, so the meta handed to the caller lacks deletes
  // that the end-merge task still applies.
  if (result) kept = result->meta();
  // On a stopped updater the refusal destroys the task unrun and `op` with it, which releases the
  // sources.
  auto done = schedule_task<void>(
      [self = *this, op = std::optional<MergeOperation>(std::move(op)),
       result = std::move(result)]() mutable { return self.end_merge_task(op, std::move(result)); });
  VORN_RETURN_IF_ERROR(std::move(done).wait());
  return kept;
}

Result<void> SegmentUpdater::end_merge_task(std::optional<MergeOperation>& op,
                                            std::optional<SegmentEntry> result) const {
  updater_log().info("End merge {}",
                     optional_meta_debug(result ? std::optional(result->meta()) : std::nullopt));
  if (result) {
    const uint64_t committed_opstamp = load_meta()->opstamp;
    // Looks ahead on a clone so that the result's own cursor stays put. With a merge that took
    // deletes up to 7, a delete stamped 8 and a commit at 10 since, 8 < 10 holds and the deletes
    // are brought up to 10. A pending stamp of 10 or more is left for a later commit.
    std::unique_ptr<DeleteQueuePosition> peek = result->clone_cursor();
    std::optional<uint64_t> pending = peek ? peek->pending_opstamp() : std::nullopt;
    if (pending && *pending < committed_opstamp) {
      if (auto applied = advance_deletes(*result, committed_opstamp); !applied.ok()) {
        updater_log().error("Merge of {} was cancelled (advancing deletes failed): {}",
                            segment_ids_debug(op->segment_ids()), applied.error().debug_string());
        // Leaves before finish_merge(), so the sources stay registered and the merged entry is
        // dropped.
        return std::move(applied).error();
      }
    }
  }
  std::shared_ptr<const index::IndexMeta> previous = load_meta();
  VORN_ASSIGN_OR_RETURN(RegisterSide side,
                        inner_->segment_manager->finish_merge(op->segment_ids(), std::move(result)));
  if (side == RegisterSide::kCommitted) {
    // Reuses the last commit's opstamp and payload, since a merge changes which segments hold the
    // documents and not what was committed. A merge of uncommitted segments needs no write, as
    // meta.json does not name them.
    VORN_RETURN_IF_ERROR(save_metas(previous->opstamp, previous->payload));
  }
  // Follow-up merges are registered before this operation ends, so wait_merging_thread() sees no
  // gap in a chain of merges.
  consider_merge_options();
  // The old meta lists the source segments and would keep their files in use during the
  // collection.
  previous.reset();
  (void)garbage_collect_files(inner_->index);
  // Ended here and not with the closure, so the operation is no longer live when the waiter gets
  // its result.
  op.reset();
  return {};
}

void SegmentUpdater::consider_merge_options() const {
  const auto in_merge = inner_->merge_operations.ids_in_merge();
  auto [committed, uncommitted] = inner_->segment_manager->mergeable_segments(in_merge);
  // A lone segment without deletes has nothing to gain from a merge.
  for (auto* list : {&committed, &uncommitted}) {
    if (list->size() == 1 && list->front().num_deleted_docs() == 0) list->clear();
  }
  const auto policy = get_merge_policy();
  // Uncommitted segments may take in deletes up to a fresh opstamp. Committed ones stop at the
  // last commit, because their merge rewrites meta.json, which must not show deletes that were not
  // committed.
  const uint64_t uncommitted_opstamp = inner_->opstamps->next_opstamp();
  std::vector<MergeOperation> ops;
  for (auto& candidate : policy->compute_merge_candidates(uncommitted)) {
    ops.emplace_back(inner_->merge_operations, uncommitted_opstamp,
                     std::move(candidate.segment_ids));
  }
  const uint64_t committed_opstamp = load_meta()->opstamp;
  for (auto& candidate : policy->compute_merge_candidates(committed)) {
    ops.emplace_back(inner_->merge_operations, committed_opstamp, std::move(candidate.segment_ids));
  }
  // The results are dropped on purpose: waiting on the updater thread would block the end-merge
  // task that each of these merges needs to finish.
  for (auto& op : ops) (void)start_merge(std::move(op));
}

Result<void> SegmentUpdater::wait_merging_thread() const {
  // Must not be called from an updater task, since live merges need that thread in order to end.
  inner_->merge_operations.wait_until_none_live();
  return {};
}

}  // namespace fulmex::indexer
