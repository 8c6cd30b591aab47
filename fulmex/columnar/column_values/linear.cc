/*
 * Stores a column as bit-packed distances from one straight line. collect trains the line on the
 * first 512 codes and tracks the smallest and largest deviation, finalize lowers or raises the
 * line to the smallest, and serialize then packs distances that start at 0. finalize has to run
 * once, after the last collect and before estimate or serialize, and serialize needs the same
 * codes in the same order. load parses that layout for the reader.
 */
#include "fulmex/columnar/column_values/linear.h"

#include "fulmex/bitpacker/bit_packer.h"
#include "fulmex/columnar/column_values/packed_length.h"

namespace fulmex::columnar::column_values {

using bitpacker::BitPacker;
using bitpacker::compute_num_bits;
using common::IoError;

// The 512th code may arrive in the middle of a span. The buffered codes are then replayed through
// track, so position_ counts from the first row.
void LinearCodecEstimator::collect(std::span<const uint64_t> codes) {
  for (uint64_t v : codes) {
    if (line_) {
      track(v);
      continue;
    }
    first_block_.push_back(v);
    if (first_block_.size() == kTrainLen) {
      line_ = Line::train(first_block_);
      for (uint64_t buffered : first_block_) track(buffered);
      first_block_.clear();
    }
  }
}

// If the lowest code lies 3 below the line, min_deviation_ is kOffset - 3 and the intercept drops
// by 3.
void LinearCodecEstimator::finalize() {
  // From here on code_i - eval(i) = d_i - min_deviation, in
  // 0 .. max_deviation - min_deviation.
  if (line_) line_->intercept += min_deviation_ - kOffset;
}

std::optional<uint64_t> LinearCodecEstimator::estimate(const ColumnStats& stats) const {
  if (!line_) return std::nullopt;
  return stats.num_bytes() + line_->num_bytes() + 1 +
         packed_len(stats.num_rows, compute_num_bits(max_deviation_ - min_deviation_));
}

IoResult<void> LinearCodecEstimator::serialize(const ColumnStats& stats,
                                               const Iterable<uint64_t>& codes,
                                               common::Write& out) const {
  if (!line_) {
    return IoError(IoError::Kind::kInvalidInput,
                   "the linear codec needs at least 512 codes to fit its line");
  }
  VORN_RETURN_IF_ERROR(stats.serialize(out));
  VORN_RETURN_IF_ERROR(line_->serialize(out));
  uint8_t num_bits = compute_num_bits(max_deviation_ - min_deviation_);
  VORN_RETURN_IF_ERROR(out.write_all(std::span<const uint8_t>(&num_bits, 1)));
  BitPacker packer;
  uint32_t pos = 0;
  std::unique_ptr<Cursor<uint64_t>> cursor = codes.boxed_iter();
  uint64_t scratch[256];
  uint64_t residuals[256];
  for (auto codes = cursor->next_chunk(scratch); !codes.empty(); codes = cursor->next_chunk(scratch)) {
    // The subtraction wraps modulo 2^64, and get_val's addition wraps back to the exact code.
    for (size_t i = 0; i < codes.size(); ++i, ++pos) residuals[i] = codes[i] - line_->eval(pos);
    VORN_RETURN_IF_ERROR(
        packer.write_all(std::span<const uint64_t>(residuals, codes.size()), num_bits, out));
  }
  return packer.close(out);
}

IoResult<LinearReader> LinearReader::load(OwnedBytes data) {
  VORN_ASSIGN_OR_RETURN(ColumnStats stats, ColumnStats::deserialize(data));
  std::span<const uint8_t> rest = data.as_span();
  VORN_ASSIGN_OR_RETURN(Line line, Line::deserialize(rest));
  if (rest.empty()) return IoError(IoError::Kind::kUnexpectedEof, "failed to fill whole buffer");
  VORN_ASSIGN_OR_RETURN(uint8_t num_bits, check_num_bits("linear column", rest[0]));
  // `rest` is a view into `data`, so the length difference is the line's size; the extra 1 is the
  // width byte.
  data.drop_front(data.len() - rest.size() + 1);
  VORN_RETURN_IF_ERROR(
      check_packed_len("linear column", data.len(), packed_len(stats.num_rows, num_bits)));
  return LinearReader(stats, line, std::move(data), bitpacker::BitUnpacker(num_bits));
}

}  // namespace fulmex::columnar::column_values
