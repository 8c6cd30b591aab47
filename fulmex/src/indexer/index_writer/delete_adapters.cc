/*
 * Connects delete application to the engine's real segment readers, term weights and segment
 * entries. `advance_entry_deletes` gives `deletes::advance_deletes` the entry's meta, alive set
 * and cursor, plus `open_delete_reader` as the way to open the segment. The readers opened there
 * wrap a `SegmentReader`, and `TermDeleteWeight` casts back to that wrapper because its term
 * weight runs on the wrapped reader, not on the interface.
 */
#include "fulmex/src/indexer/index_writer/delete_adapters.h"

#include <utility>

namespace fulmex::indexer::index_writer {
namespace {

class SegmentDeleteReader final : public deletes::DeleteReader {
 public:
  explicit SegmentDeleteReader(reader::SegmentReader reader) : reader_(std::move(reader)) {}
  uint32_t max_doc() const override { return reader_.max_doc(); }
  const bitpacker::ReadOnlyBitSet* alive_bitset() const override { return reader_.alive_bitset(); }
  const reader::SegmentReader& segment_reader() const { return reader_; }

 private:
  reader::SegmentReader reader_;
};

}  // namespace

// Peeks without consuming: the cursor may step into the next block, but the operation stays under
// it, so asking again gives the same opstamp.
std::optional<uint64_t> QueuePosition::pending_opstamp() {
  if (!cursor_.load_block_if_required()) return std::nullopt;
  const deletes::DeleteOperation* op = cursor_.current();
  if (op == nullptr) return std::nullopt;
  return op->opstamp;
}

Result<void> TermDeleteWeight::for_each_no_score(const deletes::DeleteReader& reader,
                                                 const deletes::DocIdsCallback& fn) const {
  const auto* segment = dynamic_cast<const SegmentDeleteReader*>(&reader);
  // A reader of another type gives an error, not an empty match, which would pass for a delete
  // that hit nothing.
  if (segment == nullptr) {
    return FulmexError::internal_error("a term delete ran over a reader that is not a segment reader");
  }
  return weight_.for_each_no_score(segment->segment_reader(),
                                   [&fn](std::span<const query::DocId> docs) { fn(docs); });
}

Result<std::unique_ptr<deletes::DeleteReader>> open_delete_reader(const index::Segment& segment) {
  auto opened = reader::SegmentReader::open(segment);
  if (!opened.ok()) return std::move(opened).error();
  return std::unique_ptr<deletes::DeleteReader>(std::make_unique<SegmentDeleteReader>(std::move(*opened)));
}

Result<void> advance_entry_deletes(const index::Segment& segment, SegmentEntry& entry,
                                   uint64_t target_opstamp) {
  auto* position = dynamic_cast<QueuePosition*>(entry.cursor());
  if (position == nullptr) return {};
  // The meta is changed as a local copy and stored only on success, so a failed advance leaves the
  // entry's meta as it was.
  index::SegmentMeta meta = entry.meta();
  auto status = deletes::advance_deletes(
      segment, deletes::SegmentDeleteState{meta, entry.alive_docs(), position->cursor()}, target_opstamp,
      open_delete_reader);
  if (!status.ok()) return status;
  entry.set_meta(std::move(meta));
  return {};
}

}  // namespace fulmex::indexer::index_writer
