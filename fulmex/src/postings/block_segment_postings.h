// `BlockSegmentPostings`: a term's postings decoded one block of 128
// documents at a time into fixed buffers, with the skip entries to move
// over whole blocks without decoding them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/owned_bytes.h"
#include "fulmex/src/postings/block_packer.h"
#include "fulmex/src/postings/fieldnorm_lookup.h"
#include "fulmex/src/postings/skip_reader.h"

namespace fulmex::postings {

enum class FreqMode { kNoFreqs, kSkipFreqs, kReadFreqs };

// The BM25 weight of a term: score(f, tf) = weight * tf / (tf + norm[f]).
// The table is borrowed; it must outlive the call it is passed to.
struct Bm25WeightView {
  float weight = 0.0f;
  std::span<const float, 256> norm;

  float score(uint8_t fieldnorm_id, uint32_t term_freq) const {
    const float tf = static_cast<float>(term_freq);
    return weight * tf / (tf + norm[fieldnorm_id]);
  }
};

class BlockSegmentPostings {
 public:
  // A postings list without documents.
  static BlockSegmentPostings empty();
  // Over the bytes of one term's postings range (skip data included) of a
  // field whose option is `field_option`; `requested` is already downgraded
  // to it. Corrupt bytes (a cut VInt: "Reach end of buffer while reading
  // VInt"; skip data or blocks that do not fit) give kInvalidData. The
  // first block is loaded. `max_doc` is the segment's document count: a
  // skip entry, the tail or the first block naming a document at or past it
  // is kInvalidData too (see `error()` for the blocks decoded later).
  static common::IoResult<BlockSegmentPostings> open(uint32_t doc_freq, ownedbytes::OwnedBytes bytes,
                                                     IndexRecordOption field_option,
                                                     IndexRecordOption requested,
                                                     uint32_t max_doc = END_OF_DOCS);

  // Decodes the current block if not yet done.
  void load_block();
  // Moves to the next block and loads it.
  void advance();
  // Moves to the block that may hold `target` (skipping whole blocks) and
  // loads it.
  void seek(uint32_t target);

  // The decoded ids of the current block (the loaded count); views valid
  // until the next move.
  std::span<const uint32_t> docs() const { return {doc_buffer_.data(), doc_count_}; }
  std::span<const uint32_t> freqs() const { return {freq_buffer_.data(), freq_count_}; }
  // All 128 slots; slots past the count hold END_OF_DOCS (ids).
  const std::array<uint32_t, kBlockLen>& full_doc_buffer() const { return doc_buffer_; }
  const std::array<uint32_t, kBlockLen>& full_freq_buffer() const { return freq_buffer_; }
  // Positions of the term in the blocks before the current one.
  uint64_t position_offset() const { return skip_.position_offset(); }
  uint32_t doc_freq() const { return doc_freq_; }
  FreqMode freq_mode() const { return freq_mode_; }
  const SkipReader& skip_reader() const { return skip_; }

  // Set once a decoded block ends on a document at or past max_doc (damaged
  // block bytes that the skip entries do not show): from then on the
  // postings hold no document and every block reads as END_OF_DOCS, so a
  // walk stops instead of reporting documents the segment lacks. Checked
  // once per decoded block, never per document; callers that walk to the
  // end check it there.
  std::optional<common::IoError> error() const;

  // An upper bound of the BM25 score of the current block's documents:
  // from the skip entry for a full block, from the decoded documents for a
  // loaded tail, the weight's overall maximum for a tail not loaded.
  float block_max_score(const FieldNormLookup& fieldnorms, const Bm25WeightView& weight);

 private:
  BlockSegmentPostings() { reset_buffers(); }
  void reset_buffers();
  // Records the corruption and empties the postings for good.
  void refuse_block(uint32_t last_doc);

  std::array<uint32_t, kBlockLen> doc_buffer_{};
  std::array<uint32_t, kBlockLen> freq_buffer_{};
  size_t doc_count_ = 0;
  size_t freq_count_ = 0;
  bool block_loaded_ = false;
  FreqMode freq_mode_ = FreqMode::kNoFreqs;
  std::optional<float> block_max_cache_;
  uint32_t doc_freq_ = 0;
  uint32_t max_doc_ = END_OF_DOCS;
  bool corrupt_ = false;
  uint32_t refused_doc_ = 0;  // the last document of the refused block
  ownedbytes::OwnedBytes data_;
  SkipReader skip_;
};

}  // namespace fulmex::postings
