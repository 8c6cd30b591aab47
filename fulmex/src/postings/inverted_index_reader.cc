/*
 * Separates a field's token-count header from its postings bytes, then uses the ranges in a
 * TermInfo to cut out and open single terms. Postings ranges therefore count from the end of the
 * 8-byte header.
 */
#include "fulmex/src/postings/inverted_index_reader.h"
#include "fulmex/common/little_endian.h"

#include <algorithm>

namespace fulmex::postings {

common::IoResult<InvertedIndexReader> InvertedIndexReader::open(
    const ownedbytes::FileSlice& postings_section, const ownedbytes::FileSlice& positions_section,
    IndexRecordOption record_option, uint32_t max_doc) {
  InvertedIndexReader r;
  r.record_option_ = record_option;
  r.max_doc_ = max_doc;
  r.positions_ = positions_section;
  // An empty section leaves the token total at 0.
  if (!postings_section.is_empty()) {
    VORN_ASSIGN_OR_RETURN(auto parts, postings_section.checked_split(8));
    VORN_ASSIGN_OR_RETURN(ownedbytes::OwnedBytes header, parts.first.read_bytes());
    r.total_num_tokens_ = common::load_le64(header.data());
    r.postings_ = parts.second;
  }
  return r;
}

common::IoResult<BlockSegmentPostings> InvertedIndexReader::read_block_postings_from_terminfo(
    const TermInfo& info, IndexRecordOption requested) const {
  // The smaller option wins, so asking a kBasic field for frequencies gives kBasic.
  const IndexRecordOption option = std::min(requested, record_option_);
  VORN_ASSIGN_OR_RETURN(ownedbytes::OwnedBytes bytes,
                        postings_.checked_read_bytes_slice(info.postings_range));
  // The field's own option goes along with the reduced one, because it describes how the bytes are
  // laid out.
  return BlockSegmentPostings::open(info.doc_freq, std::move(bytes), record_option_, option, max_doc_);
}

common::IoResult<SegmentPostings> InvertedIndexReader::read_postings_from_terminfo(
    const TermInfo& info, IndexRecordOption requested) const {
  const IndexRecordOption option = std::min(requested, record_option_);
  VORN_ASSIGN_OR_RETURN(BlockSegmentPostings blocks, read_block_postings_from_terminfo(info, option));
  std::optional<PositionReader> positions;
  // Positions are read only if the reduced option includes them.
  if (schema::has_positions(option)) {
    VORN_ASSIGN_OR_RETURN(ownedbytes::OwnedBytes bytes,
                          positions_.checked_read_bytes_slice(info.positions_range));
    VORN_ASSIGN_OR_RETURN(PositionReader reader, PositionReader::open(std::move(bytes)));
    positions = std::move(reader);
  }
  return SegmentPostings(std::move(blocks), std::move(positions));
}

}  // namespace fulmex::postings
