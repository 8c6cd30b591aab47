// `SegmentPostings`: a document-at-a-time cursor over one term's postings,
// with its frequencies and positions. Copies are independent cursors over
// the same shared bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fulmex/common/io_error.h"
#include "fulmex/src/postings/block_segment_postings.h"
#include "fulmex/src/postings/position_reader.h"

namespace fulmex::postings {

class SegmentPostings {
 public:
  // Starts on the first document of `blocks` (END_OF_DOCS when empty).
  SegmentPostings(BlockSegmentPostings blocks, std::optional<PositionReader> positions)
      : blocks_(std::move(blocks)), positions_(std::move(positions)) {}
  // A cursor without documents.
  static SegmentPostings empty() { return SegmentPostings(BlockSegmentPostings::empty(), std::nullopt); }

  // The current document; END_OF_DOCS once exhausted.
  uint32_t doc() const { return blocks_.full_doc_buffer()[position_in_block_]; }
  // Moves to the next document and gives it.
  uint32_t advance();
  // Moves to the first document >= target and gives it; does not move when
  // the current document is already >= target.
  uint32_t seek(uint32_t target);
  // The current document's term frequency; 1 when frequencies were not read.
  uint32_t term_freq() const { return blocks_.full_freq_buffer()[position_in_block_]; }
  // Appends the current document's positions, each plus `offset`. Nothing
  // without a position reader; kInvalidData when the positions are shorter
  // than the frequencies say.
  common::IoResult<void> append_positions_with_offset(uint32_t offset, std::vector<uint32_t>& out);
  // Documents from the current one to the end whose bit is set in `alive`
  // (bit d % 8 of byte d / 8; ids beyond it count as deleted). The cursor
  // does not move.
  uint32_t doc_freq_given_deletes(std::span<const uint8_t> alive) const;
  // Documents of the term.
  uint32_t doc_freq() const { return blocks_.doc_freq(); }
  // Set when a block decoded on the way named a document at or past the
  // segment's max_doc; the cursor then reads END_OF_DOCS for good. A walk
  // that reaches END_OF_DOCS checks it before trusting what it collected.
  std::optional<common::IoError> error() const { return blocks_.error(); }
  bool has_positions() const { return positions_.has_value(); }

  BlockSegmentPostings& block_postings() { return blocks_; }

 private:
  BlockSegmentPostings blocks_;
  size_t position_in_block_ = 0;
  std::optional<PositionReader> positions_;
};

}  // namespace fulmex::postings
