#include "fulmex/src/indexer/index_writer/indexing_worker.h"

#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "fulmex/src/indexer/deletes/delete_apply.h"
#include "fulmex/src/indexer/index_writer/delete_adapters.h"
#include "fulmex/src/indexer/index_writer/index_writer.h"
#include "fulmex/src/indexer/segment_entry.h"
#include "fulmex/src/indexer/segment_writer/segment_writer.h"
#include "fulmex/stacker/page_pool.h"

namespace fulmex::indexer::index_writer {
namespace {

// At most this many batches per take: enough to make the hand-over cheap,
// few enough that other workers find work queued while one indexes.
constexpr size_t kMaxBatchesPerTake = 64;

// The operation `ahead` places after `batch[i]`: later in the batch, else in
// the batches taken after it; none past what is taken.
const AddOperation* operation_after(const OperationBatch& batch, size_t i, size_t ahead,
                                    const std::deque<OperationBatch>& taken) {
  size_t at = i + ahead;
  if (at < batch.size()) return &batch[at];
  at -= batch.size();
  // `ahead` batches further at most: a long run of empty ones is not worth
  // the walk.
  for (size_t b = 0; b < taken.size() && b < ahead; ++b) {
    if (at < taken[b].size()) return &taken[b][at];
    at -= taken[b].size();
  }
  return nullptr;
}

// Documents were written by the feeding thread a while ago and reach this
// core cold, and a new id misses in the segment's tables. While `batch[i]`
// is indexed, three steps run ahead, each waiting on the one before it: the
// operation three ahead (the document's own storage) is fetched, then the
// entries and first node bytes of the document two ahead (which that
// storage points at), then the table slots of the document one ahead
// (hashed from those bytes). Always inlined, as the compiler drops calls to
// a function made only of prefetches.
[[gnu::always_inline]] inline void prefetch_ahead(const OperationBatch& batch, size_t i,
                                                  const std::deque<OperationBatch>& taken,
                                                  segment_writer::SegmentWriter& writer) {
  if (const AddOperation* three = operation_after(batch, i, 3, taken)) __builtin_prefetch(three);
  if (const AddOperation* two = operation_after(batch, i, 2, taken)) two->document.prefetch();
  if (const AddOperation* one = operation_after(batch, i, 1, taken)) writer.prefetch_document(one->document);
}

}  // namespace

Result<void> run_indexing_worker(OperationReceiver receiver, SegmentUpdater updater,
                                 deletes::DeleteCursor delete_cursor, uint64_t memory_budget,
                                 index::Index index, std::shared_ptr<stacker::PagePool> pages,
                                 std::shared_ptr<common::WorkerPool> finalize_helper) {
  static spdlog::logger& log = vorn::base::log::target("fulmex::indexer::index_writer");
  const uint64_t flush_threshold = memory_budget > FLUSH_MARGIN ? memory_budget - FLUSH_MARGIN : 0;
  // The arena pages of each finished segment are cleared and reused by the
  // next one instead of being faulted in afresh.
  stacker::PagePool::Scope page_scope(std::move(pages));
  // Batches taken from the channel and not yet indexed, in send order. The
  // worker takes what is queued in one go (one lock, no wake per batch)
  // and indexes it batch by batch, so the budget is still tested after
  // each batch; batches left over when a segment ends start the next one.
  std::deque<OperationBatch> taken;
  // The next non-empty batch, from `taken` or else from the channel; none
  // once the channel is closed and drained.
  auto next_batch = [&]() -> std::optional<OperationBatch> {
    while (true) {
      if (taken.empty() && !receiver.recv_many(taken, kMaxBatchesPerTake)) return std::nullopt;
      OperationBatch batch = std::move(taken.front());
      taken.pop_front();
      if (!batch.empty()) return batch;
    }
  };
  while (true) {
    std::optional<OperationBatch> batch = next_batch();
    if (!batch) return {};
    // Deletes older than the segment's first document cannot concern it.
    delete_cursor.skip_older_than(batch->front().opstamp);

    index::Segment segment = index.new_segment();
    auto created = segment_writer::SegmentWriter::for_segment(memory_budget, segment);
    if (!created.ok()) return std::move(created).error();
    segment_writer::SegmentWriter writer = std::move(*created);
    while (batch) {
      for (size_t i = 0; i < batch->size(); ++i) {
        prefetch_ahead(*batch, i, taken, writer);
        auto added = writer.add_document(std::move((*batch)[i]));
        if (!added.ok()) return added;
      }
      batch.reset();
      if (writer.mem_usage() >= flush_threshold) {
        log.info("Buffer limit reached, flushing segment with maxdoc={}.", writer.max_doc());
        break;
      }
      batch = next_batch();
    }

    if (updater.is_stopped()) continue;  // the writer is going away: drop the segment

    const uint32_t max_doc = writer.max_doc();
    auto opstamps = std::move(writer).finalize(finalize_helper.get());
    if (!opstamps.ok()) return std::move(opstamps).error();
    index::Segment finished = segment.with_meta(segment.meta().with_max_doc(max_doc));

    deletes::DeleteCursor segment_cursor = delete_cursor;
    auto alive = deletes::apply_deletes(finished, segment_cursor, *opstamps, open_delete_reader);
    if (!alive.ok()) return std::move(alive).error();
    finished.meta().untrack_temp_docstore();

    SegmentEntry entry(finished.meta(), std::make_unique<QueuePosition>(std::move(segment_cursor)),
                       std::move(*alive));
    auto registered = updater.schedule_add_segment(std::move(entry)).wait();
    if (!registered.ok()) return registered;
  }
}

}  // namespace fulmex::indexer::index_writer
