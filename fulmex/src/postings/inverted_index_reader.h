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
  // than its 8-byte header gives kInvalidData. `max_doc` is the segment's
  // document count, which every postings list opened here must stay below;
  // without it only ids below END_OF_DOCS are required.
  static common::IoResult<InvertedIndexReader> open(const ownedbytes::FileSlice& postings_section,
                                                    const ownedbytes::FileSlice& positions_section,
                                                    IndexRecordOption record_option,
                                                    uint32_t max_doc = END_OF_DOCS);

  // The cursor of a term; `requested` is downgraded to the field's option.
  // A range outside its section or corrupt bytes (a document at or past
  // max_doc among them) give kInvalidData; the file's own read errors pass
  // through. Blocks decoded later report such a document through the
  // postings' `error()`.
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
  uint32_t max_doc_ = END_OF_DOCS;
  uint64_t total_num_tokens_ = 0;
};

}  // namespace fulmex::postings
