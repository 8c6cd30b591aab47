// Encoders of one field's postings (".idx" section body) and positions
// (".pos" section). Byte layout: docs/formats/engine-postings.md.
//
// A term's packed blocks and skip entries are gathered in per-term buffers,
// reused from term to term, and written out when the term is closed, skip
// data first: the outputs are only ever appended to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fulmex/common/counting_writer.h"
#include "fulmex/common/io_error.h"
#include "fulmex/common/vint.h"
#include "fulmex/common/write.h"
#include "fulmex/src/postings/block_packer.h"
#include "fulmex/src/postings/fieldnorm_lookup.h"
#include "fulmex/src/schema/options.h"

namespace fulmex::postings {

using schema::IndexRecordOption;

// BM25 constants of the block-max pair.
inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;

// The 256 factors K[i] = ((fieldnorm(i) * b) / average + (1 - b)) * k1, in
// f32 and in this order; a document with id i and frequency tf scores
// tf / (tf + K[i]).
std::array<float, 256> block_max_factors(const FieldNormLookup& fieldnorms, float average_fieldnorm);

// Postings of the terms of one field. Borrows the output and the optional
// field norms, which must outlive it.
class PostingsSerializer {
 public:
  // `out` receives the term postings; its count starts at 0 here, so the
  // section header must already be written below it.
  PostingsSerializer(common::Write& out, float average_fieldnorm, IndexRecordOption option,
                     const FieldNormLookup* fieldnorms);
  PostingsSerializer(PostingsSerializer&&) = default;

  // Starts a term; `has_freqs` says whether frequencies are written for it.
  void new_term(bool has_freqs);
  // Adds one document (ids strictly increasing within a term).
  void write_doc(uint32_t doc, uint32_t term_freq) {
    docs_[block_len_] = doc;
    freqs_[block_len_] = term_freq;
    if (++block_len_ == kBlockLen) write_block();
  }
  // Writes the open term: skip data when `doc_freq` >= 128, full blocks,
  // then the VInt tail. Output errors are returned unchanged.
  common::IoResult<void> close_term(uint32_t doc_freq);
  // Bytes written to the output so far (the postings offsets).
  uint64_t written_bytes() const { return out_.bytes_written(); }
  common::IoResult<void> flush() { return out_.flush(); }

 private:
  void write_block();
  // Each value of an unfinished block takes at most a VInt's length, twice
  // with frequencies.
  static constexpr size_t kMaxTailBytes = 2 * kBlockLen * common::VInt::kMaxLen;
  // Encodes the unfinished block's VInts (doc deltas, then frequencies)
  // at `out` and empties the block; gives the length.
  size_t encode_tail(uint8_t* out);

  common::CountingWriter out_;
  IndexRecordOption option_;
  const FieldNormLookup* fieldnorms_;
  float average_fieldnorm_;
  bool term_has_freqs_ = false;
  // Whether the open term records block maxima, and the factors they use.
  // The factors depend only on the field's norms and mean norm, so they are
  // computed for the first term that needs them and kept.
  bool term_has_block_max_ = false;
  std::optional<std::array<float, 256>> block_max_factors_;
  std::array<uint32_t, kBlockLen> docs_{};
  std::array<uint32_t, kBlockLen> freqs_{};
  std::array<uint32_t, kBlockLen> scratch_{};
  size_t block_len_ = 0;
  uint32_t last_doc_encoded_ = 0;
  std::vector<uint8_t> postings_buf_;
  std::vector<uint8_t> skip_buf_;
};

// Positions of the terms of one field. Borrows the output.
class PositionSerializer {
 public:
  explicit PositionSerializer(common::Write& out);
  PositionSerializer(PositionSerializer&&) = default;

  // Appends position deltas of the open term; blocks fill across documents.
  void write_all(std::span<const uint32_t> deltas);
  // Appends one position delta: write_all of a single value, for callers
  // that decode positions one by one.
  void push(uint32_t delta) {
    block_[block_len_] = delta;
    if (++block_len_ == kBlockLen) flush_block();
  }
  // Writes the open term: VInt block count, widths, blocks, VInt tail.
  common::IoResult<void> close_term();
  uint64_t written_bytes() const { return out_.bytes_written(); }
  common::IoResult<void> flush() { return out_.flush(); }

 private:
  void flush_block();

  common::CountingWriter out_;
  std::array<uint32_t, kBlockLen> block_{};
  size_t block_len_ = 0;
  std::vector<uint8_t> widths_;
  std::vector<uint8_t> buffer_;
};

}  // namespace fulmex::postings
