// `OptionalIndex`: the set of rows of a segment that hold a value, with the
// rank of a present row (the position of its value in the values column) and
// the row of a rank found without scanning.
//
// Rows are cut into blocks of 65,536. A block with 1 to 5,119 present rows is
// stored sparse (sorted u16 in-block positions), one with 5,120 or more dense
// (1,024 words of a u64 bitmap and a u16 in-block rank). Byte layout:
// docs/formats/columnar-column-index.md.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fulmex/columnar/column_values/iterable.h"
#include "fulmex/common/io_error.h"
#include "fulmex/common/little_endian.h"
#include "fulmex/common/write.h"
#include "fulmex/ownedbytes/owned_bytes.h"

namespace fulmex::columnar::column_index {

using common::IoResult;
using ownedbytes::OwnedBytes;

inline constexpr uint32_t kRowsPerBlock = 65'536;
inline constexpr uint32_t kWordsPerDenseBlock = 1'024;
// From this many present rows on a block is dense: 5,120 u16 positions would
// take the 10,240 bytes of a dense block anyway.
inline constexpr uint32_t kDenseBlockThreshold = 5'120;
inline constexpr uint32_t kDenseWordBytes = 10;
inline constexpr uint32_t kDenseBlockBytes = kWordsPerDenseBlock * kDenseWordBytes;
// The block count is a u16.
inline constexpr uint32_t kMaxStoredBlocks = 65'535;

// One entry per block id of the segment, empty blocks included, so a row's
// block is found by a shift.
struct BlockMeta {
  // Present rows in all earlier blocks.
  uint32_t non_null_rows_before_block = 0;
  // Offset of the block's data in the index's block data.
  uint32_t start_byte_offset = 0;
  // Present rows in the block (0 for an empty block).
  uint32_t num_non_null_rows = 0;
  bool dense = false;

  friend bool operator==(const BlockMeta&, const BlockMeta&) = default;
};

class OptionalIndexSelectCursor;

// The opened index. Immutable and cheap to copy: copies share the block
// array and the file's bytes. Any number of threads may query one at once.
class OptionalIndex {
 public:
  // The index of no rows over 0 rows.
  OptionalIndex();

  uint32_t num_rows() const { return num_rows_; }
  uint32_t num_non_nulls() const { return num_non_null_rows_; }

  // Whether `row` is present; false for rows of blocks beyond the last.
  bool contains(uint32_t row) const;
  // The rank of `row` among the present rows, or nothing when absent
  // (including rows of blocks beyond the last).
  std::optional<uint32_t> rank_if_exists(uint32_t row) const;
  // A forward-only cursor from rank to row. It borrows this index, which
  // must outlive it.
  OptionalIndexSelectCursor select_cursor() const;

  // Every block's entry, index = block id. Valid while this index lives.
  std::span<const BlockMeta> block_metas() const { return {metas_, num_blocks_}; }

 private:
  friend class OptionalIndexSelectCursor;
  friend IoResult<OptionalIndex> open_optional_index(OwnedBytes bytes);

  const uint8_t* block_start(const BlockMeta& meta) const {
    return block_data_.data() + meta.start_byte_offset;
  }

  uint32_t num_rows_ = 0;
  uint32_t num_non_null_rows_ = 0;
  OwnedBytes block_data_;
  std::shared_ptr<const std::vector<BlockMeta>> block_metas_;
  // The shared array's entries, cached to save a pointer chase per query.
  const BlockMeta* metas_ = nullptr;
  size_t num_blocks_ = 0;
};

// Rank-to-row lookups over one index, for one pass: the ranks asked of one
// cursor must not decrease. Single user; cheap to create.
class OptionalIndexSelectCursor {
 public:
  explicit OptionalIndexSelectCursor(const OptionalIndex& index) : index_(&index) {}

  // The row of rank `rank`. Preconditions: rank < num_non_nulls(), and not
  // below the rank of the previous call.
  uint32_t select(uint32_t rank);

 private:
  void enter_block_of(uint32_t rank);

  const OptionalIndex* index_;
  uint32_t block_id_ = 0;
  uint32_t block_rank_offset_ = 0;
  uint32_t block_first_row_ = 0;
  // A fresh cursor must look its block up on the first call.
  uint32_t next_block_start_rank_ = 0;
  const uint8_t* block_ = nullptr;
  bool dense_ = false;
  // Dense blocks: the word used last, so a pass visits every word once.
  uint32_t word_ = 0;
};

// Writes the index of `non_null_row_ids` (strictly increasing, each below
// `num_rows`; one traversal) over `num_rows` rows. The writer's errors are
// returned at once; rows in more than 65,535 blocks (row count above
// 4,294,901,760) fail with kInvalidInput after the block data. Rows out of
// order or out of range are a caller error and stop the process.
IoResult<void> serialize_optional_index(const column_values::Iterable<uint32_t>& non_null_row_ids,
                                        uint32_t num_rows, common::Write& out);

// Writes the data of one block from its in-block positions (strictly
// increasing): sparse below 5,120 positions, else dense (10,240 bytes).
IoResult<void> serialize_optional_index_block(std::span<const uint16_t> positions,
                                              common::Write& out);

// Opens the bytes written by serialize_optional_index. Every length and block
// record is checked against the bytes: malformed input fails with
// kInvalidData (a row count cut short: "Reach end of buffer while reading
// VInt"). The index keeps `bytes` alive and copies none of the block data.
IoResult<OptionalIndex> open_optional_index(OwnedBytes bytes);

// ---- inline query paths: these sit in every column read.

inline uint16_t load_le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The index of `pos` in a sparse block's `count` sorted u16 positions, or
// nothing. Branch-light lower bound: the list is at most 5,119 entries.
inline std::optional<uint32_t> sparse_find(const uint8_t* data, uint32_t count, uint32_t pos) {
  if (count == 0) return std::nullopt;
  // Narrows to the last position <= pos; it equals pos exactly when present.
  uint32_t lo = 0, len = count;
  while (len > 1) {
    uint32_t half = len / 2;
    if (load_le16(data + 2 * (lo + half)) <= pos) lo += half;
    len -= half;
  }
  if (load_le16(data + 2 * lo) != pos) return std::nullopt;
  return lo;
}

inline bool OptionalIndex::contains(uint32_t row) const {
  uint32_t block = row >> 16;
  if (block >= num_blocks_) return false;
  const BlockMeta& meta = metas_[block];
  uint32_t pos = row & 0xFFFF;
  const uint8_t* data = block_start(meta);
  if (meta.dense) {
    uint64_t bits = common::load_le64(data + (pos >> 6) * kDenseWordBytes);
    return (bits >> (pos & 63)) & 1;
  }
  return sparse_find(data, meta.num_non_null_rows, pos).has_value();
}

inline std::optional<uint32_t> OptionalIndex::rank_if_exists(uint32_t row) const {
  uint32_t block = row >> 16;
  if (block >= num_blocks_) return std::nullopt;
  const BlockMeta& meta = metas_[block];
  uint32_t pos = row & 0xFFFF;
  const uint8_t* data = block_start(meta);
  if (meta.dense) {
    const uint8_t* word = data + (pos >> 6) * kDenseWordBytes;
    uint64_t bits = common::load_le64(word);
    uint32_t bit = pos & 63;
    if (!((bits >> bit) & 1)) return std::nullopt;
    uint32_t word_rank = load_le16(word + 8);
    uint64_t below = bits & ((uint64_t{1} << bit) - 1);
    return meta.non_null_rows_before_block + word_rank + static_cast<uint32_t>(std::popcount(below));
  }
  std::optional<uint32_t> k = sparse_find(data, meta.num_non_null_rows, pos);
  if (!k) return std::nullopt;
  return meta.non_null_rows_before_block + *k;
}

}  // namespace fulmex::columnar::column_index
