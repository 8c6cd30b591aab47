/*
 * Walks the fixed-size entries that describe a term's packed blocks, so that a caller can pass
 * over 128 documents at a time without decoding them. validate_skip_data checks sizes, widths and
 * last documents up front, and the reader then decodes one entry at a time without checking its
 * contents again. Each advance adds the size of the block being left to running byte and position
 * offsets, so entries have to be consumed in order from the first. Once fewer than 128 documents
 * remain, the reader describes an unpacked tail whose last document is END_OF_DOCS.
 */
#include "fulmex/src/postings/skip_reader.h"

#include <fmt/format.h>

#include <limits>

#include "fulmex/src/postings/block_packer.h"
#include "fulmex/common/little_endian.h"

namespace fulmex::postings {
namespace {

common::IoError corrupt(std::string message) {
  return common::IoError(common::IoError::Kind::kInvalidData, std::move(message));
}

}  // namespace

common::IoError doc_past_max_doc(uint64_t doc, uint32_t max_doc) {
  return corrupt(fmt::format("postings name document {} of a segment of {} documents", doc, max_doc));
}

size_t skip_entry_len(IndexRecordOption entry_option) {
  switch (entry_option) {
    case IndexRecordOption::kBasic:
      return 5;
    case IndexRecordOption::kWithFreqs:
      return 8;
    case IndexRecordOption::kWithFreqsAndPositions:
      return 12;
  }
  return 5;
}

common::IoResult<uint64_t> validate_skip_data(std::span<const uint8_t> skip, uint32_t num_blocks,
                                              IndexRecordOption entry_option, uint64_t postings_len,
                                              uint32_t max_doc) {
  const size_t entry_len = skip_entry_len(entry_option);
  // Equality rejects surplus bytes as well as missing ones; widening before the multiplication
  // keeps a large block count from wrapping in 32 bits.
  if (skip.size() != size_t{num_blocks} * entry_len) {
    return corrupt(fmt::format("skip data of {} bytes does not hold {} entries of {} bytes", skip.size(),
                               num_blocks, entry_len));
  }
  uint64_t total = 0;
  for (uint32_t b = 0; b < num_blocks; ++b) {
    const uint8_t* e = skip.data() + size_t{b} * entry_len;
    // The low six bits hold the width and 0x40 is the strict flag, so 0x47 means width 7, strict.
    // Six bits reach 63, hence the check against kMaxBlockWidth.
    const uint32_t doc_width = e[4] & 0x3F;
    // A basic entry ends after byte 4; e[5] would already belong to the next entry or lie past the
    // end.
    const uint32_t tf_width = entry_len > 5 ? e[5] : 0;
    if (doc_width > kMaxBlockWidth || tf_width > kMaxBlockWidth) {
      return corrupt(fmt::format("skip entry {} has a bit width above 32", b));
    }
    if (const uint32_t last_doc = common::load_le32(e); last_doc >= max_doc) return doc_past_max_doc(last_doc, max_doc);
    total += packed_block_len(doc_width) + packed_block_len(tf_width);
  }
  if (total > postings_len) {
    return corrupt(fmt::format("postings blocks need {} bytes but only {} exist", total, postings_len));
  }
  return total;
}

SkipReader::SkipReader(ownedbytes::OwnedBytes skip, uint32_t doc_freq, IndexRecordOption entry_option)
    : skip_(std::move(skip)),
      block_last_doc_(doc_freq >= 128 ? 0 : END_OF_DOCS),
      entry_option_(entry_option),
      docs_left_(doc_freq) {
  block_.tail_docs = doc_freq;
  if (doc_freq >= 128) read_block_info();
}

void SkipReader::read_block_info() {
  const size_t len = skip_entry_len(entry_option_);
  // Validated entries; a short remainder would be our own bug.
  if (skip_.len() < len) {
    block_ = BlockDescription{};
    block_last_doc_ = END_OF_DOCS;
    return;
  }
  const uint8_t* e = skip_.data();
  BlockDescription d;
  d.packed = true;
  block_last_doc_ = common::load_le32(e);
  d.doc_width = e[4] & 0x3F;
  d.strict = (e[4] & 0x40) != 0;
  if (entry_option_ != IndexRecordOption::kBasic) {
    d.tf_width = e[5];
    size_t at = 6;
    if (entry_option_ == IndexRecordOption::kWithFreqsAndPositions) {
      d.tf_sum = common::load_le32(e + 6);
      at = 10;
    }
    d.block_max_fieldnorm_id = e[at];
    // One byte cannot hold larger frequencies, so 255 is read as "no known limit".
    d.block_max_tf = e[at + 1] == 255 ? std::numeric_limits<uint32_t>::max() : e[at + 1];
  }
  block_ = d;
  skip_.drop_front(len);
}

void SkipReader::advance() {
  // The offsets grow by the sizes in block_, so this must run before the next entry overwrites it.
  // With 300 documents, docs_left_ goes 300, 172, 44: two packed blocks, then a tail of 44.
  if (block_.packed) {
    docs_left_ -= 128;
    block_start_ += packed_block_len(block_.doc_width) + packed_block_len(block_.tf_width);
    positions_before_ += block_.tf_sum;
  } else {
    docs_left_ = 0;
    block_start_ = std::numeric_limits<uint64_t>::max();
  }
  previous_last_doc_ = block_last_doc_;
  if (docs_left_ >= 128) {
    read_block_info();
  } else {
    block_last_doc_ = END_OF_DOCS;
    block_ = BlockDescription{};
    block_.tail_docs = docs_left_;
  }
}

bool SkipReader::seek(uint32_t target) {
  if (block_last_doc_ >= target) return false;
  while (block_last_doc_ < target) {
    // Noted first because advance replaces block_.
    const bool was_tail = !block_.packed;
    advance();
    // A tail ends every walk; corrupt ids below the target cannot loop.
    if (was_tail) break;
  }
  return true;
}

}  // namespace fulmex::postings
