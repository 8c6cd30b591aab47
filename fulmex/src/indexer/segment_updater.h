// The segment updater: the one place where an index writer's segment list
// changes. Registrations, commits and ends of merges run as tasks on a
// single thread, "segment_updater", in the order they were scheduled;
// merges run on a pool of threads "merge_thread_0", "merge_thread_1", ...
// and end by scheduling their end-merge task. Outcomes come back as
// FutureResult; errors never end the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fulmex/src/error/future_result.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/index/index_meta.h"
#include "fulmex/src/indexer/merge_operation.h"
#include "fulmex/src/indexer/merge_policy.h"
#include "fulmex/src/indexer/opstamp.h"
#include "fulmex/src/indexer/segment_entry.h"
#include "fulmex/src/indexer/segment_manager.h"

namespace fulmex::indexer {

// Brings `entry`'s deletes up to `target_opstamp` (applies the queued
// operations below it, writes the delete file, gives the entry a new meta,
// moves its cursor). Changes `entry` in place.
using AdvanceDeletesFn = std::function<Result<void>(const index::Segment& segment,
                                                    SegmentEntry& entry, uint64_t target_opstamp)>;
// Writes the merge of `sources` (in that order) as the files of the new,
// empty segment `target`; gives the number of documents written.
using MergeSegmentsFn = std::function<Result<uint32_t>(
    const index::Index& index, const std::vector<index::Segment>& sources,
    const index::Segment& target)>;

// What the updater calls of the delete machinery and the segment merger.
struct SegmentUpdaterServices {
  AdvanceDeletesFn advance_deletes;  // empty: the writer has no deletes to apply
  MergeSegmentsFn merge_segments;    // empty: every merge fails with InternalError
};

// A shared handle: copies share one updater. The updater's threads stop when
// the last handle goes (queued work runs first; every queued job holds one).
class SegmentUpdater {
 public:
  // Reads meta.json (its segments become the committed ones, each with a copy
  // of `delete_cursor`, which may be null) and starts the threads. Starts
  // with a default LogMergePolicy. Precondition: num_merge_threads >= 1.
  static Result<SegmentUpdater> create(index::Index index,
                                       std::shared_ptr<OpstampCounter> opstamps,
                                       std::unique_ptr<DeleteQueuePosition> delete_cursor,
                                       size_t num_merge_threads,
                                       SegmentUpdaterServices services = {});

  // The current policy; replacing it later does not affect the holder.
  std::shared_ptr<const MergePolicy> get_merge_policy() const;
  // Precondition: `policy` is not null.
  void set_merge_policy(std::shared_ptr<const MergePolicy> policy) const;

  // Registers a finished segment as uncommitted, then considers merges.
  // The registration happens even if the result is dropped.
  FutureResult<void> schedule_add_segment(SegmentEntry entry) const;
  // Brings every segment's deletes up to `opstamp`, commits them all, writes
  // meta.json, collects garbage and considers merges; gives `opstamp`. Once
  // the updater is stopped the commit fails ("Segment updater killed")
  // rather than report an opstamp whose meta.json was never written.
  FutureResult<uint64_t> schedule_commit(uint64_t opstamp,
                                         std::optional<std::string> payload) const;
  // Writes meta.json with the committed segments (largest max_doc first),
  // dropping fully deleted ones first. On a stopped updater it writes
  // nothing and succeeds (the end of a merge relies on that). Runs on the
  // updater thread for a running writer.
  Result<void> save_metas(uint64_t opstamp, std::optional<std::string> payload) const;
  // The last meta.json this updater wrote (or read at creation).
  std::shared_ptr<const index::IndexMeta> load_meta() const;

  // A live operation over `segment_ids` whose deletes are taken up to the
  // last commit's opstamp.
  MergeOperation make_merge_operation(std::vector<index::SegmentId> segment_ids) const;
  // Runs the merge on a merge thread; gives the merged segment's meta, or
  // none when the sources had no live document. Refused at once (error in
  // the result) when `op` names no segment or its segments are not all in
  // one register. Does not look at the stop flag: a started merge then ends
  // with the refusal of its end-merge task.
  FutureResult<std::optional<index::SegmentMeta>> start_merge(MergeOperation op) const;
  // Asks the policy for merges among the committed and, separately, the
  // uncommitted segments not in merge, and starts them. Always takes one
  // opstamp from the counter.
  void consider_merge_options() const;
  // Blocks until no merge operation of this updater is live.
  Result<void> wait_merging_thread() const;

  void stop() const;
  bool is_stopped() const;

  // The registers, for inspection; valid while this handle lives.
  const SegmentManager& segment_manager() const;
  const MergeOperationInventory& merge_operations() const;

 private:
  struct Inner;
  explicit SegmentUpdater(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  template <typename T, typename Task>
  FutureResult<T> schedule_task(Task task) const;
  Result<void> save_metas_impl(uint64_t opstamp, std::optional<std::string> payload,
                               bool refuse_when_stopped) const;
  Result<uint64_t> commit_task(uint64_t opstamp, std::optional<std::string> payload) const;
  Result<std::optional<SegmentEntry>> run_merge(std::vector<SegmentEntry> entries,
                                                uint64_t delete_opstamp) const;
  Result<std::optional<index::SegmentMeta>> end_merge(MergeOperation op,
                                                      std::optional<SegmentEntry> result) const;
  Result<void> end_merge_task(std::optional<MergeOperation>& op,
                              std::optional<SegmentEntry> result) const;
  Result<void> advance_deletes(SegmentEntry& entry, uint64_t target_opstamp) const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace fulmex::indexer
