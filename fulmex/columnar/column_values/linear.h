// The `Linear` codec (code 1): one line fitted to the first 512 codes, and
// the residuals of every code against it, bit-packed with one width. Bytes:
// docs/formats/columnar-values.md.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fulmex/bitpacker/bit_unpacker.h"
#include "fulmex/columnar/column_values/column_codec.h"
#include "fulmex/columnar/column_values/column_values.h"
#include "fulmex/columnar/column_values/line.h"

namespace fulmex::columnar::column_values {

// Buffers the first 512 codes, fits the line to them, then only tracks the
// spread of the residuals. Gives no estimate for fewer than 512 codes.
class LinearCodecEstimator final : public ColumnCodecEstimator {
 public:
  static constexpr size_t kTrainLen = 512;

  LinearCodecEstimator() { first_block_.reserve(kTrainLen); }

  void collect(std::span<const uint64_t> codes) override;
  void finalize() override;
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override;
  IoResult<void> serialize(const ColumnStats& stats, const Iterable<uint64_t>& codes,
                           common::Write& out) const override;

 private:
  static constexpr uint64_t kOffset = (uint64_t{1} << 63) - 1;

  void track(uint64_t v) {
    uint64_t d = v + kOffset - line_->eval(position_);
    if (d < min_deviation_) min_deviation_ = d;
    if (d > max_deviation_) max_deviation_ = d;
    ++position_;
  }

  std::optional<Line> line_;
  std::vector<uint64_t> first_block_;
  uint64_t min_deviation_ = ~uint64_t{0};
  uint64_t max_deviation_ = 0;
  uint32_t position_ = 0;
};

class LinearReader final : public ColumnValues<uint64_t> {
 public:
  // Opens the codec's data (after the codec byte): statistics, line, width
  // byte, residuals. Errors: the statistics' texts; "Reach end of buffer
  // while reading VInt" for a cut-off line; kUnexpectedEof "failed to fill
  // whole buffer" without a width byte; kInvalidData for a bad width or
  // residuals shorter than num_rows needs. The reader keeps `data` alive.
  static IoResult<LinearReader> load(OwnedBytes data);

  uint64_t get_val(uint32_t idx) const override {
    return line_.eval(idx) + unpacker_.get(idx, data_.as_span());
  }
  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }

  const Line& line() const { return line_; }

 private:
  LinearReader(ColumnStats stats, Line line, OwnedBytes data, bitpacker::BitUnpacker unpacker)
      : stats_(stats), line_(line), data_(std::move(data)), unpacker_(unpacker) {}

  ColumnStats stats_;
  Line line_;
  OwnedBytes data_;
  bitpacker::BitUnpacker unpacker_;
};

}  // namespace fulmex::columnar::column_values
