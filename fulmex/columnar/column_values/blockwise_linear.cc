/*
 * Encodes a column in blocks, each as a fitted line and the distances from it, and opens such data
 * again. The values pass through twice: collect and finalize only add up sizes for estimate, then
 * serialize fits the blocks anew on normalized values. Residuals are written as soon as a block is
 * full while the block table grows in memory, so the table and its length come last. load
 * therefore starts at the end, finds the table from its length and rebuilds each block's byte
 * offset from the widths.
 */
#include "fulmex/columnar/column_values/blockwise_linear.h"

#include <bit>

#include "fulmex/bitpacker/bit_packer.h"
#include "fulmex/columnar/column_values/divider.h"
#include "fulmex/columnar/column_values/packed_length.h"
#include "fulmex/common/little_endian.h"
#include "fulmex/common/vint.h"

namespace fulmex::columnar::column_values {

using bitpacker::BitPacker;
using bitpacker::compute_num_bits;
using common::IoError;

namespace {

// Fits the block's line and gives the width of its residuals, which are
// left in `residuals` (room for the block).
std::pair<Line, uint8_t> fit_block(std::span<const uint64_t> block, uint64_t* residuals) {
  std::span<uint64_t> r(residuals, block.size());
  Line line = Line::train(block, r);
  // The largest residual sets the width for the whole block, so a single outlier widens the other
  // rows too.
  uint64_t max_residual = 0;
  for (uint64_t v : r) max_residual = std::max(max_residual, v);
  return {line, compute_num_bits(max_residual)};
}

}  // namespace

// A partial block stays in block_ between calls, so the sizes of the spans passed in do not affect
// the estimate.
void BlockwiseLinearEstimator::collect(std::span<const uint64_t> codes) {
  for (uint64_t v : codes) {
    block_.push_back(v);
    if (block_.size() == kBlockwiseBlockLen) flush_block_estimate();
  }
}

void BlockwiseLinearEstimator::flush_block_estimate() {
  // finalize gets here with an empty block when the row count is a multiple of 512; counting it
  // would add a table record that serialize does not write.
  if (block_.empty()) return;
  uint64_t residuals[kBlockwiseBlockLen];
  auto [line, num_bits] = fit_block(block_, residuals);
  data_bytes_ += packed_len(block_.size(), num_bits);
  table_bytes_ += line.num_bytes() + 1;
  block_.clear();
}

std::optional<uint64_t> BlockwiseLinearEstimator::estimate(const ColumnStats& stats) const {
  // The 4 is the table length at the end. The sums include the last short block only once finalize
  // has run.
  uint64_t base = stats.num_bytes() + table_bytes_ + data_bytes_ + 4;
  if (stats.gcd < 2) return base;
  // The whole part of log2 is the number of bits saved per row: gcd 1000 gives 9, so 800 rows save
  // 9 * 800 / 8 = 900 bytes.
  auto log2_gcd = static_cast<float>(std::bit_width(stats.gcd) - 1);
  auto gain = static_cast<uint64_t>(log2_gcd * static_cast<float>(stats.num_rows) * 0.125f);
  // The guess may exceed the base, and the unsigned subtraction would then wrap to a huge size.
  return gain > base ? 0 : base - gain;
}

IoResult<void> BlockwiseLinearEstimator::serialize(const ColumnStats& stats,
                                                   const Iterable<uint64_t>& codes,
                                                   common::Write& out) const {
  VORN_RETURN_IF_ERROR(stats.serialize(out));
  DividerU64 divider(stats.gcd);
  BitPacker packer;
  std::vector<uint8_t> table;
  std::vector<uint64_t> block;
  block.reserve(kBlockwiseBlockLen);

  auto flush_block = [&]() -> IoResult<void> {
    uint64_t residuals[kBlockwiseBlockLen];
    auto [line, num_bits] = fit_block(block, residuals);
    // The packer stays open between blocks. A full block of 512 rows takes exactly 64 bytes per
    // bit of width, so the next one starts on a byte border, which load relies on.
    VORN_RETURN_IF_ERROR(packer.write_all(std::span<const uint64_t>(residuals, block.size()),
                                          num_bits, out));
    common::VInt::serialize_into_vec(line.slope, table);
    common::VInt::serialize_into_vec(line.intercept, table);
    table.push_back(num_bits);
    block.clear();
    return {};
  };

  std::unique_ptr<Cursor<uint64_t>> cursor = codes.boxed_iter();
  uint64_t scratch[256];
  for (auto codes = cursor->next_chunk(scratch); !codes.empty(); codes = cursor->next_chunk(scratch)) {
    for (uint64_t code : codes) {
      block.push_back(divider.divide(code - stats.min_value));
      if (block.size() == kBlockwiseBlockLen) VORN_RETURN_IF_ERROR(flush_block());
    }
  }
  // The rows after the last full block. An empty column skips this and ends with a table length of
  // 0.
  if (!block.empty()) VORN_RETURN_IF_ERROR(flush_block());
  // The bit stream has to be finished before the table goes out behind it.
  VORN_RETURN_IF_ERROR(packer.close(out));
  VORN_RETURN_IF_ERROR(out.write_all(table));
  uint8_t len[4];
  auto table_len = static_cast<uint32_t>(table.size());
  for (int i = 0; i < 4; ++i) len[i] = static_cast<uint8_t>(table_len >> (8 * i));
  return out.write_all(len);
}

IoResult<BlockwiseLinearReader> BlockwiseLinearReader::load(OwnedBytes data) {
  VORN_ASSIGN_OR_RETURN(ColumnStats stats, ColumnStats::deserialize(data));
  if (data.len() < 4) {
    return IoError(IoError::Kind::kInvalidData,
                   "blockwise linear column ends before its block table length");
  }
  const uint8_t* tail = data.data() + data.len() - 4;
  uint64_t table_len = common::load_le32(tail);
  // Both sides are more than 32 bits wide where it matters: table_len is a uint64_t, so a length
  // near 2^32 cannot wrap in the sum.
  if (table_len + 4 > data.len()) {
    return IoError(IoError::Kind::kInvalidData,
                   "blockwise linear block table of " + std::to_string(table_len) +
                       " bytes does not fit in the " + std::to_string(data.len() - 4) +
                       " bytes before its length");
  }
  uint64_t data_len = data.len() - 4 - table_len;
  std::span<const uint8_t> table = data.as_span().subspan(data_len, table_len);

  // Rounded up in 64 bits: 513 rows make 2 blocks, and adding 511 to a row count near 2^32 cannot
  // overflow.
  uint64_t num_blocks = (uint64_t{stats.num_rows} + kBlockwiseBlockLen - 1) / kBlockwiseBlockLen;
  auto blocks = std::make_shared<std::vector<Block>>();
  // Every record takes at least 3 bytes: a corrupt row count must not make
  // us reserve more records than the table can hold.
  blocks->reserve(std::min<uint64_t>(num_blocks, table_len / 3));
  uint64_t data_start = 0;
  uint64_t needed = 0;
  for (uint64_t b = 0; b < num_blocks; ++b) {
    VORN_ASSIGN_OR_RETURN(Line line, Line::deserialize(table));
    if (table.empty()) return IoError(IoError::Kind::kUnexpectedEof, "failed to fill whole buffer");
    VORN_ASSIGN_OR_RETURN(uint8_t num_bits, check_num_bits("blockwise linear block", table[0]));
    table = table.subspan(1);
    uint64_t rows = std::min<uint64_t>(kBlockwiseBlockLen, stats.num_rows - b * kBlockwiseBlockLen);
    // Overwritten on each turn, since the end of the last block covers the earlier ones. With 513
    // rows and widths 3 and 11, block 1 starts at byte 192 and its single row needs 2 bytes: 194.
    needed = data_start + packed_len(rows, num_bits);
    blocks->push_back(Block{line, bitpacker::BitUnpacker(num_bits), data_start});
    data_start += 64 * uint64_t{num_bits};
  }
  VORN_RETURN_IF_ERROR(check_packed_len("blockwise linear column", data_len, needed));
  // The reader gets the block data without the table and its length.
  return BlockwiseLinearReader(stats, std::move(blocks), data.slice(0, data_len));
}

}  // namespace fulmex::columnar::column_values
