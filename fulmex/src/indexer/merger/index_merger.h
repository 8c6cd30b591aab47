// `IndexMerger`: writes the live documents of several segments of one index
// as one new segment. New document ids stack the sources: the live
// documents of source 0 in increasing old id, then those of source 1, and
// so on; postings, field norms, stored documents and fast-field rows of the
// result all follow that one order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "fulmex/columnar/column_index/merge_row_order.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/indexer/segment_writer/segment_serializer.h"
#include "fulmex/src/reader/alive_bitset.h"
#include "fulmex/src/reader/segment_reader.h"
#include "fulmex/src/schema/schema.h"

namespace fulmex::indexer {

// A merged segment must hold fewer documents than this (doc ids are
// compared against a signed end marker downstream).
inline constexpr uint64_t MAX_DOC_LIMIT = uint64_t{1} << 31;

// InvalidArgument with the limit's text when `num_docs` reaches the limit.
Result<void> check_merged_doc_count(uint64_t num_docs);

// Where a document of the merged segment comes from: its source ordinal and
// its old doc id. The fast-field merge takes these very addresses as rows.
using DocAddress = columnar::column_index::RowAddr;

// The old address of every new document, in new doc-id order.
struct SegmentDocIdMapping {
  enum class Kind { kStacked, kStackedWithDeletes };

  std::vector<DocAddress> new_doc_id_to_old;
  // One per source; none for a source without an alive set.
  std::vector<std::optional<reader::AliveBitSet>> alive_bitsets;
  Kind kind = Kind::kStacked;
};

// Lives for one merge: opened, written once, dropped. Its readers keep the
// sources' files open until then. One thread.
class IndexMerger {
 public:
  // Opens a reader for every segment that still holds a live document, in
  // the given order (its position among the opened ones is its source
  // ordinal); a segment without live documents is skipped together with its
  // extra set. `alive_sets` pairs with `segments` by position (a missing
  // tail counts as none); an extra set further restricts its segment's
  // live documents. Fails with the first reader's error, or with
  // InvalidArgument when the live documents reach MAX_DOC_LIMIT.
  static Result<IndexMerger> open_with_custom_alive_set(
      schema::Schema schema, const std::vector<index::Segment>& segments,
      std::vector<std::optional<reader::AliveBitSet>> alive_sets);

  // Fills `serializer`'s segment with the merge: field norms, postings,
  // stored documents, fast fields, then closes it; gives the document count
  // (max_doc()). The first error ends the write with the segment's files
  // left as far as they got.
  Result<uint32_t> write(segment_writer::SegmentSerializer serializer) &&;

  uint32_t max_doc() const { return max_doc_; }
  const std::vector<reader::SegmentReader>& readers() const { return readers_; }
  SegmentDocIdMapping get_doc_id_mapping() const;

 private:
  IndexMerger(schema::Schema schema, std::vector<reader::SegmentReader> readers, uint32_t max_doc)
      : schema_(std::move(schema)), readers_(std::move(readers)), max_doc_(max_doc) {}

  Result<void> write_fieldnorms(segment_writer::SegmentSerializer& serializer,
                                const SegmentDocIdMapping& mapping) const;
  Result<void> write_postings(segment_writer::SegmentSerializer& serializer,
                              const SegmentDocIdMapping& mapping) const;
  Result<void> write_storable_fields(segment_writer::SegmentSerializer& serializer) const;
  Result<void> write_fast_fields(segment_writer::SegmentSerializer& serializer,
                                 SegmentDocIdMapping mapping) const;

  schema::Schema schema_;
  std::vector<reader::SegmentReader> readers_;
  uint32_t max_doc_;
};

// The merge as the segment updater runs it: an IndexMerger over `sources`
// without extra alive sets, written into `target` (a new, empty segment of
// `index`). Gives the merged document count.
Result<uint32_t> merge_segments(const index::Index& index, const std::vector<index::Segment>& sources,
                                const index::Segment& target);

}  // namespace fulmex::indexer
