// `SkipReader`: walks the skip entries that describe a term's full postings
// blocks (5, 8 or 12 bytes each, by the entry option). The entries must
// have been checked by `validate_skip_data` before the reader walks them.
#pragma once

#include <cstdint>
#include <span>

#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/owned_bytes.h"
#include "fulmex/src/schema/options.h"

namespace fulmex::postings {

using schema::IndexRecordOption;

inline constexpr uint32_t END_OF_DOCS = 2147483647;  // 2^31 - 1

// The corruption of postings that name document `doc` of a segment of
// `max_doc` documents (kInvalidData; the merger's wording for the same
// damage).
common::IoError doc_past_max_doc(uint64_t doc, uint32_t max_doc);

// Size of one skip entry under an entry option: 5, 8 or 12 bytes.
size_t skip_entry_len(IndexRecordOption entry_option);

// The decoded skip entry of the current block.
struct BlockDescription {
  bool packed = false;         // false: the tail block
  uint32_t tail_docs = 0;      // tail only: its document count (0..127)
  uint8_t doc_width = 0;       // packed only, from here on
  bool strict = false;
  uint8_t tf_width = 0;
  uint32_t tf_sum = 0;
  uint8_t block_max_fieldnorm_id = 0;
  uint32_t block_max_tf = 0;   // code 255 decoded as 2^32 - 1
};

// Checks that `skip` holds exactly `num_blocks` entries of the option's
// size with widths of at most 32 bits, and that their blocks fit in
// `postings_len` bytes, and that no block ends on a document at or past
// `max_doc`. Gives the bytes the blocks take, or kInvalidData.
common::IoResult<uint64_t> validate_skip_data(std::span<const uint8_t> skip, uint32_t num_blocks,
                                              IndexRecordOption entry_option, uint64_t postings_len,
                                              uint32_t max_doc);

class SkipReader {
 public:
  // A reader of no blocks: the tail of 0 documents, basic entries.
  SkipReader() = default;
  // Over validated skip entries of a term of `doc_freq` documents; reads the
  // first entry at once when there is one.
  SkipReader(ownedbytes::OwnedBytes skip, uint32_t doc_freq, IndexRecordOption entry_option);

  // Moves to the next block.
  void advance();
  // Advances until the current block's last doc is >= target; true when it
  // moved.
  bool seek(uint32_t target);

  const BlockDescription& block() const { return block_; }
  uint32_t last_doc_in_block() const { return block_last_doc_; }
  uint32_t previous_last_doc() const { return previous_last_doc_; }
  uint64_t byte_offset() const { return block_start_; }
  uint64_t position_offset() const { return positions_before_; }
  IndexRecordOption entry_option() const { return entry_option_; }

 private:
  void read_block_info();

  ownedbytes::OwnedBytes skip_;
  uint32_t block_last_doc_ = END_OF_DOCS;
  uint32_t previous_last_doc_ = 0;
  IndexRecordOption entry_option_ = IndexRecordOption::kBasic;
  BlockDescription block_;
  uint64_t block_start_ = 0;
  uint32_t docs_left_ = 0;
  uint64_t positions_before_ = 0;
};

}  // namespace fulmex::postings
