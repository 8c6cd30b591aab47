/*
 * Opens one term's postings from raw bytes and decodes them block by block into two 128-slot
 * buffers of document ids and frequencies. Opening splits off the skip data, checks it and the
 * VInt tail, then loads the first block. Later moves go through the skip reader, which supplies
 * the byte offset, widths and previous last document that decoding starts from. Decoding has no
 * error return, so a block that ends past the segment is remembered as corruption, and the buffers
 * then stay empty.
 */
#include "fulmex/src/postings/block_segment_postings.h"

#include <fmt/format.h>

#include <algorithm>

#include "fulmex/common/little_endian.h"
#include "fulmex/common/vint.h"

namespace fulmex::postings {
namespace {

using common::IoError;
using common::VInt;

IoError corrupt(std::string message) { return IoError(IoError::Kind::kInvalidData, std::move(message)); }

// Checks that `n` VInts of at most 32 bits start the bytes; gives the rest.
// With `first_doc`, they are document deltas from it, and their sum (taken
// in 64 bits, so a wrap cannot hide it) must stay below `max_doc`.
common::IoResult<std::span<const uint8_t>> check_vints(std::span<const uint8_t> bytes, uint32_t n,
                                                       std::optional<uint32_t> first_doc = std::nullopt,
                                                       uint32_t max_doc = END_OF_DOCS) {
  // Example: from 300, deltas 5 and 2 give 305 and 307, so a max_doc of 307 is refused and 308
  // accepted.
  uint64_t doc = first_doc.value_or(0);
  for (uint32_t i = 0; i < n; ++i) {
    VORN_ASSIGN_OR_RETURN(uint64_t v, VInt::deserialize_u64(bytes));
    if (v > 0xFFFFFFFFu) return corrupt("postings tail value does not fit 32 bits");
    doc += v;
  }
  // An empty tail names no document, so it passes even when the start is not below max_doc, as
  // with 0 documents and a max_doc of 0.
  if (first_doc && n > 0 && doc >= max_doc) return doc_past_max_doc(doc, max_doc);
  return bytes;
}

// The last document of the full blocks, as their skip entries say: where
// the tail's deltas start. Precondition: validated skip data.
uint32_t last_doc_of_blocks(std::span<const uint8_t> skip, uint32_t num_blocks, IndexRecordOption entry_option) {
  // Without full blocks the deltas start from 0, which makes the first delta the document id
  // itself.
  if (num_blocks == 0) return 0;
  // Each skip entry begins with its block's last document, a little-endian u32. With 3 blocks this
  // reads at twice the entry length.
  return common::load_le32(skip.data() + (size_t{num_blocks} - 1) * skip_entry_len(entry_option));
}

}  // namespace

void BlockSegmentPostings::reset_buffers() {
  doc_buffer_.fill(END_OF_DOCS);
  freq_buffer_.fill(1);
  doc_count_ = 0;
  freq_count_ = 0;
}

BlockSegmentPostings BlockSegmentPostings::empty() {
  BlockSegmentPostings p;
  // Marking the block as loaded makes load_block return before it touches the default skip reader.
  p.block_loaded_ = true;
  return p;
}

common::IoResult<BlockSegmentPostings> BlockSegmentPostings::open(uint32_t doc_freq,
                                                                  ownedbytes::OwnedBytes bytes,
                                                                  IndexRecordOption field_option,
                                                                  IndexRecordOption requested,
                                                                  uint32_t max_doc) {
  ownedbytes::OwnedBytes skip;
  ownedbytes::OwnedBytes data = bytes;
  IndexRecordOption entry_option = field_option;
  // A doc_freq of 300 means 2 packed blocks and a tail of 300 % 128 = 44 documents.
  const uint32_t num_blocks = doc_freq / 128;
  // Below 128 documents there is no skip length, and the bytes begin directly with the tail.
  if (doc_freq >= 128) {
    std::span<const uint8_t> rest = bytes.as_span();
    VORN_ASSIGN_OR_RETURN(uint64_t skip_len, VInt::deserialize_u64(rest));
    // Reading the VInt shortened `rest`, so the difference is the number of bytes the length
    // itself took.
    const size_t header = bytes.len() - rest.size();
    if (skip_len > rest.size()) {
      return corrupt(fmt::format("skip data of {} bytes exceeds the {} bytes of the postings", skip_len,
                                 rest.size()));
    }
    skip = bytes.slice(header, header + skip_len);
    data = bytes.slice(header + skip_len, bytes.len());
    // Skip data with under 8 bytes per block is read as entries without frequencies, whatever the
    // field's option. For 2 blocks, 10 bytes are below 16 and select kBasic.
    if (skip_len < uint64_t{8} * num_blocks) entry_option = IndexRecordOption::kBasic;
  }
  VORN_ASSIGN_OR_RETURN(uint64_t blocks_len,
                        validate_skip_data(skip.as_span(), num_blocks, entry_option, data.len(), max_doc));
  // The tail is decoded on demand without error paths, so check it now.
  std::span<const uint8_t> tail = data.as_span().subspan(blocks_len);
  VORN_ASSIGN_OR_RETURN(tail, check_vints(tail, doc_freq % 128,
                                          last_doc_of_blocks(skip.as_span(), num_blocks, entry_option), max_doc));
  // A term written without frequencies in a field that records them has nothing after its document
  // deltas, so an empty rest is valid. load_block makes the same test.
  if (entry_option != IndexRecordOption::kBasic && !tail.empty()) {
    VORN_RETURN_IF_ERROR(check_vints(tail, doc_freq % 128));
  }

  BlockSegmentPostings p;
  p.doc_freq_ = doc_freq;
  p.data_ = std::move(data);
  p.skip_ = SkipReader(std::move(skip), doc_freq, entry_option);
  // The mode follows what the entries hold first and the request second: kSkipFreqs means
  // frequencies are present but stay undecoded.
  if (entry_option == IndexRecordOption::kBasic) {
    p.freq_mode_ = FreqMode::kNoFreqs;
  } else {
    p.freq_mode_ = schema::has_freqs(requested) ? FreqMode::kReadFreqs : FreqMode::kSkipFreqs;
  }
  p.max_doc_ = max_doc;
  p.load_block();
  // The skip entries passed their check, but the decoded ids of a full first block may still reach
  // max_doc, so opening fails here.
  if (p.corrupt_) return *p.error();
  return p;
}

std::optional<common::IoError> BlockSegmentPostings::error() const {
  if (!corrupt_) return std::nullopt;
  return doc_past_max_doc(refused_doc_, max_doc_);
}

void BlockSegmentPostings::refuse_block(uint32_t last_doc) {
  corrupt_ = true;
  refused_doc_ = last_doc;
  reset_buffers();
}

void BlockSegmentPostings::load_block() {
  if (block_loaded_) return;
  // Set before the corruption test, so a refused list does no further decoding.
  block_loaded_ = true;
  // The buffers stay at END_OF_DOCS once a block was refused.
  if (corrupt_) return;
  const BlockDescription& b = skip_.block();
  const uint64_t start = skip_.byte_offset();
  if (b.packed) {
    const uint8_t* at = data_.data() + start;
    unpack_block(at, b.doc_width, doc_buffer_.data());
    if (b.strict) {
      // Deltas are relative to the last document of the block before, so the skip reader must
      // already stand on this block.
      integrate_strict(doc_buffer_.data(), skip_.previous_last_doc());
    } else {
      integrate_plain(doc_buffer_.data(), skip_.previous_last_doc());
    }
    doc_count_ = kBlockLen;
    if (freq_mode_ == FreqMode::kReadFreqs) {
      // The packed frequencies follow the packed ids directly, so the id width gives their start.
      unpack_block(at + packed_block_len(b.doc_width), b.tf_width, freq_buffer_.data());
      if (b.strict) {
        // Strict blocks store each frequency less one: a stored 0 reads as 1.
        for (uint32_t& f : freq_buffer_) f += 1;
      }
      freq_count_ = kBlockLen;
    }
    // Deltas are never negative, so the last document is the block's
    // largest; only a sum wrapped past 2^32 could hide a larger one.
    if (doc_buffer_[kBlockLen - 1] >= max_doc_) refuse_block(doc_buffer_[kBlockLen - 1]);
    return;
  }
  const uint32_t n = b.tail_docs;
  // Clears ids left from a full block, so slots past the tail read as END_OF_DOCS.
  doc_buffer_.fill(END_OF_DOCS);
  doc_count_ = n;
  if (n == 0 || start >= data_.len()) return;
  std::span<const uint8_t> bytes = data_.as_span().subspan(start);
  uint32_t doc = skip_.previous_last_doc();
  for (uint32_t i = 0; i < n; ++i) {
    // Checked when the postings were opened.
    doc += static_cast<uint32_t>(VInt::deserialize_u64(bytes).value());
    doc_buffer_[i] = doc;
  }
  if (freq_mode_ == FreqMode::kReadFreqs && !bytes.empty()) {
    freq_buffer_.fill(END_OF_DOCS);
    for (uint32_t i = 0; i < n; ++i) {
      freq_buffer_[i] = static_cast<uint32_t>(VInt::deserialize_u64(bytes).value());
    }
    freq_count_ = n;
  }
  if (doc_buffer_[n - 1] >= max_doc_) refuse_block(doc_buffer_[n - 1]);
}

void BlockSegmentPostings::advance() {
  skip_.advance();
  // load_block returns at once while this flag is set, so it must be cleared after the skip reader
  // moves and before loading.
  block_loaded_ = false;
  block_max_cache_.reset();
  load_block();
}

void BlockSegmentPostings::seek(uint32_t target) {
  // When the skip reader returns false, the decoded buffers and the cached maximum are kept.
  if (skip_.seek(target)) {
    block_loaded_ = false;
    block_max_cache_.reset();
  }
  load_block();
}

float BlockSegmentPostings::block_max_score(const FieldNormLookup& fieldnorms,
                                            const Bm25WeightView& weight) {
  if (block_max_cache_) return *block_max_cache_;
  const BlockDescription& b = skip_.block();
  if (b.packed) {
    block_max_cache_ = weight.score(b.block_max_fieldnorm_id, b.block_max_tf);
    return *block_max_cache_;
  }
  if (!block_loaded_) {
    const float tf = 2013265920.0f;
    // With so large a frequency the ratio is close to 1 and the result close to the weight. It is
    // not cached, so a call after loading can compute the tighter bound.
    return weight.weight * tf / (tf + weight.norm[255]);
  }
  float best = 0.0f;
  const size_t n = std::min(doc_count_, freq_count_);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t doc = doc_buffer_[i];
    // Documents the norms do not cover are scored with id 0 instead of being looked up out of
    // range.
    const uint8_t id = doc < fieldnorms.num_docs() ? fieldnorms.fieldnorm_id(doc) : 0;
    best = std::max(best, weight.score(id, freq_buffer_[i]));
  }
  block_max_cache_ = best;
  return best;
}

}  // namespace fulmex::postings
