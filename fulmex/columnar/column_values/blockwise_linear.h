// The `BlockwiseLinear` codec (code 2): rows in blocks of 512; per block a
// line fitted to (code - min_value) / gcd and its residuals bit-packed with
// the block's own width, all blocks in one bit stream, then the block table.
// Bytes: docs/formats/columnar-values.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fulmex/bitpacker/bit_unpacker.h"
#include "fulmex/columnar/column_values/column_codec.h"
#include "fulmex/columnar/column_values/column_values.h"
#include "fulmex/columnar/column_values/line.h"

namespace fulmex::columnar::column_values {

inline constexpr uint32_t kBlockwiseBlockLen = 512;

// Estimates on the raw codes (no min subtraction, no gcd division) and
// credits the gcd division afterwards, as a rough guess of its gain.
class BlockwiseLinearEstimator final : public ColumnCodecEstimator {
 public:
  BlockwiseLinearEstimator() { block_.reserve(kBlockwiseBlockLen); }

  void collect(std::span<const uint64_t> codes) override;
  void finalize() override { flush_block_estimate(); }
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override;
  IoResult<void> serialize(const ColumnStats& stats, const Iterable<uint64_t>& codes,
                           common::Write& out) const override;

 private:
  void flush_block_estimate();

  std::vector<uint64_t> block_;
  uint64_t data_bytes_ = 0;
  uint64_t table_bytes_ = 0;
};

class BlockwiseLinearReader final : public ColumnValues<uint64_t> {
 public:
  struct Block {
    Line line;
    bitpacker::BitUnpacker unpacker;
    uint64_t data_start;  // byte offset of the block in the block data
  };

  // Opens the codec's data (after the codec byte). Errors: the statistics'
  // texts; "Reach end of buffer while reading VInt" for a cut-off line;
  // kUnexpectedEof "failed to fill whole buffer" for a missing width byte;
  // kInvalidData for a table length beyond the data, a bad width, or block
  // data shorter than the blocks need. The reader keeps `data` alive.
  static IoResult<BlockwiseLinearReader> load(OwnedBytes data);

  uint64_t get_val(uint32_t idx) const override {
    const Block& block = (*blocks_)[idx / kBlockwiseBlockLen];
    uint32_t in_block = idx % kBlockwiseBlockLen;
    std::span<const uint8_t> bytes = data_.as_span().subspan(block.data_start);
    uint64_t u = block.line.eval(in_block) + block.unpacker.get(in_block, bytes);
    return stats_.min_value + stats_.gcd * u;
  }
  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }

  const std::vector<Block>& blocks() const { return *blocks_; }

 private:
  BlockwiseLinearReader(ColumnStats stats, std::shared_ptr<const std::vector<Block>> blocks,
                        OwnedBytes data)
      : stats_(stats), blocks_(std::move(blocks)), data_(std::move(data)) {}

  ColumnStats stats_;
  std::shared_ptr<const std::vector<Block>> blocks_;
  OwnedBytes data_;  // the block data only
};

}  // namespace fulmex::columnar::column_values
