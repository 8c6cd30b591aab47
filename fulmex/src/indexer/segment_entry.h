// One segment as an index writer tracks it: its metadata, its position in
// the writer's delete queue, and the alive documents an indexing worker
// computed while writing it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "fulmex/bitpacker/bit_set.h"
#include "fulmex/src/index/segment_id.h"
#include "fulmex/src/index/segment_meta.h"

namespace fulmex::indexer {

// What segment bookkeeping needs of a cursor into the writer's delete queue;
// the delete queue's own cursor implements it. Used from one thread at a time.
class DeleteQueuePosition {
 public:
  virtual ~DeleteQueuePosition() = default;
  // An independent cursor at the same position.
  virtual std::unique_ptr<DeleteQueuePosition> clone() const = 0;
  // The opstamp of the operation at this position; none at the queue's end.
  // May move internal links forward but not the logical position.
  virtual std::optional<uint64_t> pending_opstamp() = 0;
};

// Copies share the meta, copy the alive set and get their own cursor at the
// same position, which each then advances on its own. A null cursor stands
// for a writer without a delete queue: nothing is ever pending.
class SegmentEntry {
 public:
  SegmentEntry(index::SegmentMeta meta, std::unique_ptr<DeleteQueuePosition> cursor,
               std::optional<bitpacker::BitSet> alive_docs = std::nullopt)
      : meta_(std::move(meta)), cursor_(std::move(cursor)), alive_docs_(std::move(alive_docs)) {}

  SegmentEntry(const SegmentEntry& other)
      : meta_(other.meta_),
        cursor_(other.cursor_ ? other.cursor_->clone() : nullptr),
        alive_docs_(other.alive_docs_) {}
  SegmentEntry& operator=(const SegmentEntry& other) {
    if (this != &other) *this = SegmentEntry(other);
    return *this;
  }
  SegmentEntry(SegmentEntry&&) noexcept = default;
  SegmentEntry& operator=(SegmentEntry&&) noexcept = default;

  index::SegmentId segment_id() const { return meta_.id(); }
  const index::SegmentMeta& meta() const { return meta_; }
  void set_meta(index::SegmentMeta meta) { meta_ = std::move(meta); }

  // The cursor, or null (see above); valid while this entry lives and its
  // cursor is not replaced.
  DeleteQueuePosition* cursor() const { return cursor_.get(); }
  void set_cursor(std::unique_ptr<DeleteQueuePosition> cursor) { cursor_ = std::move(cursor); }
  // A copy of the cursor, or null.
  std::unique_ptr<DeleteQueuePosition> clone_cursor() const {
    return cursor_ ? cursor_->clone() : nullptr;
  }

  // Present only when deletes were applied while the segment was written;
  // the starting point of the next delete application.
  const std::optional<bitpacker::BitSet>& alive_docs() const { return alive_docs_; }

 private:
  index::SegmentMeta meta_;
  std::unique_ptr<DeleteQueuePosition> cursor_;
  std::optional<bitpacker::BitSet> alive_docs_;
};

// SegmentMeta { segment_id: Seg("0a1b2c3d"), max_doc: 10, deletes: None } or
// with deletes: Some(DeleteMeta { num_deleted_docs: 2, opstamp: 7 }).
std::string segment_meta_debug(const index::SegmentMeta& meta);

}  // namespace fulmex::indexer
