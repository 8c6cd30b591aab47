// `InvertedIndexReader`: one field's postings and positions sections of a
// segment, opening the postings of a term from its TermInfo. The term
// lookup itself belongs to the field's term dictionary.
#pragma once

#include <cstdint>

#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/src/postings/block_segment_postings.h"
#include "fulmex/src/postings/segment_postings.h"
#include "fulmex/src/schema/options.h"
#include "fulmex/src/termdict/term_info.h"

namespace fulmex::postings {

using termdict::TermInfo;

class InvertedIndexReader {
 public:
  // Over a field's ".idx" section (header included) and ".pos" section;
  // empty slices stand for absent sections. A postings section shorter
  // than its 8-byte header gives kInvalidData.
  static common::IoResult<InvertedIndexReader> open(const ownedbytes::FileSlice& postings_section,
                                                    const ownedbytes::FileSlice& positions_section,
                                                    IndexRecordOption record_option);

  // The cursor of a term; `requested` is downgraded to the field's option.
  // A range outside its section or corrupt bytes give kInvalidData; the
  // file's own read errors pass through.
  common::IoResult<SegmentPostings> read_postings_from_terminfo(const TermInfo& info,
                                                                IndexRecordOption requested) const;
  common::IoResult<BlockSegmentPostings> read_block_postings_from_terminfo(
      const TermInfo& info, IndexRecordOption requested) const;

  IndexRecordOption record_option() const { return record_option_; }
  // The field's total token count (the section header).
  uint64_t total_num_tokens() const { return total_num_tokens_; }

 private:
  InvertedIndexReader() = default;

  ownedbytes::FileSlice postings_;
  ownedbytes::FileSlice positions_;
  IndexRecordOption record_option_ = IndexRecordOption::kBasic;
  uint64_t total_num_tokens_ = 0;
};

}  // namespace fulmex::postings
