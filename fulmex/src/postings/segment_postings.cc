#include "fulmex/src/postings/segment_postings.h"

namespace fulmex::postings {

uint32_t SegmentPostings::advance() {
  if (position_in_block_ == kBlockLen - 1) {
    position_in_block_ = 0;
    blocks_.advance();
  } else {
    ++position_in_block_;
  }
  return doc();
}

uint32_t SegmentPostings::seek(uint32_t target) {
  if (doc() >= target) return doc();
  blocks_.seek(target);
  // Branch-free bisection over the 128 slots; the END_OF_DOCS fillers make
  // a slot >= target exist whenever target <= END_OF_DOCS.
  const auto& ids = blocks_.full_doc_buffer();
  size_t start = 0;
  for (size_t step = 64; step > 0; step /= 2) {
    start += ids[start + step - 1] < target ? step : 0;
  }
  position_in_block_ = start < kBlockLen ? start : kBlockLen - 1;
  return doc();
}

common::IoResult<void> SegmentPostings::append_positions_with_offset(uint32_t offset,
                                                                   std::vector<uint32_t>& out) {
  // A term written without frequencies has no positions (its data is the
  // empty 0x80), whatever the field records; a term with frequencies has at
  // least one position per document.
  if (!positions_ || blocks_.freq_mode() != FreqMode::kReadFreqs || positions_->num_positions() == 0) {
    return {};
  }
  const uint32_t tf = term_freq();
  uint64_t index = blocks_.position_offset();
  const auto& freqs = blocks_.full_freq_buffer();
  for (size_t i = 0; i < position_in_block_; ++i) index += freqs[i];
  const size_t at = out.size();
  out.resize(at + tf, 0);
  auto status = positions_->read(index, std::span<uint32_t>(out).subspan(at));
  if (!status.ok()) {
    out.resize(at);
    return status;
  }
  uint32_t running = offset;
  for (size_t i = at; i < out.size(); ++i) {
    running += out[i];
    out[i] = running;
  }
  return {};
}

uint32_t SegmentPostings::doc_freq_given_deletes(std::span<const uint8_t> alive) const {
  SegmentPostings copy = *this;
  uint32_t count = 0;
  // Each step moves forward; a cursor visits at most doc_freq documents
  // plus the fillers of one block.
  for (uint32_t d = copy.doc(); d != END_OF_DOCS; d = copy.advance()) {
    if (d / 8 < alive.size() && ((alive[d / 8] >> (d % 8)) & 1) != 0) ++count;
  }
  return count;
}

}  // namespace fulmex::postings
