// Glue between the delete machinery and the rest of the engine: the delete
// queue's cursor seen as a segment entry's position, the segment reader as
// the reader deletes run over, the term weight as a delete's target, and the
// segment updater's advance-deletes service.
#pragma once

#include <memory>
#include <optional>

#include "fulmex/src/indexer/deletes/delete_apply.h"
#include "fulmex/src/indexer/deletes/delete_queue.h"
#include "fulmex/src/indexer/segment_entry.h"
#include "fulmex/src/indexer/segment_updater.h"
#include "fulmex/src/query/term_weight.h"
#include "fulmex/src/reader/segment_reader.h"

namespace fulmex::indexer::index_writer {

// A delete cursor as segment bookkeeping sees it. Clones move independently.
class QueuePosition final : public DeleteQueuePosition {
 public:
  explicit QueuePosition(deletes::DeleteCursor cursor) : cursor_(std::move(cursor)) {}
  std::unique_ptr<DeleteQueuePosition> clone() const override {
    return std::make_unique<QueuePosition>(cursor_);
  }
  std::optional<uint64_t> pending_opstamp() override;
  // Valid while this position lives.
  deletes::DeleteCursor& cursor() { return cursor_; }

 private:
  deletes::DeleteCursor cursor_;
};

// A delete target: the documents of a segment holding one term. Only runs
// over readers made by `open_delete_reader`.
class TermDeleteWeight final : public deletes::DeleteWeight {
 public:
  explicit TermDeleteWeight(query::TermWeight weight) : weight_(std::move(weight)) {}
  Result<void> for_each_no_score(const deletes::DeleteReader& reader,
                                 const deletes::DocIdsCallback& fn) const override;

 private:
  query::TermWeight weight_;
};

// Opens `segment`'s reader (with its delete file, if any) for deletes.
Result<std::unique_ptr<deletes::DeleteReader>> open_delete_reader(const index::Segment& segment);

// The segment updater's service: brings an entry whose cursor is a
// QueuePosition up to the target opstamp; an entry without a cursor has
// nothing to apply.
Result<void> advance_entry_deletes(const index::Segment& segment, SegmentEntry& entry,
                                   uint64_t target_opstamp);

}  // namespace fulmex::indexer::index_writer
