/*
 * Writes a set of present rows as block data, block records and a trailing count, opens those
 * bytes into an index, and turns ranks back into rows. Writing streams: the rows of one block are
 * gathered, written and dropped, while the block's record waits in memory for the end. Opening
 * works from the tail, since the count locates the records and the records give the length of each
 * block's data. The select cursor walks the entries built there, resolving a rank first to a block
 * and then to a position inside it.
 */
#include "fulmex/columnar/column_index/optional_index.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "fulmex/common/panic.h"
#include "fulmex/common/vint.h"

namespace fulmex::columnar::column_index {

using common::IoError;

namespace {

void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

IoError corrupt(std::string message) {
  return IoError(IoError::Kind::kInvalidData, "Corrupt optional index: " + std::move(message));
}

// The file stores no block lengths, so the reader derives them here and must switch forms at the
// same count as the writer: 5,119 rows give 10,238 bytes, 5,120 give 10,240.
uint32_t block_data_len(uint32_t count) {
  return count >= kDenseBlockThreshold ? kDenseBlockBytes : 2 * count;
}

}  // namespace

// The shared array is empty rather than null; with zero blocks, contains and rank_if_exists return
// before they touch the null metas_.
OptionalIndex::OptionalIndex() : block_metas_(std::make_shared<const std::vector<BlockMeta>>()) {}

OptionalIndexSelectCursor OptionalIndex::select_cursor() const {
  return OptionalIndexSelectCursor(*this);
}

void OptionalIndexSelectCursor::enter_block_of(uint32_t rank) {
  std::span<const BlockMeta> metas = index_->block_metas();
  // Empty blocks share their rank offset with the next block, so the search
  // for the first greater offset steps over them.
  size_t i = block_id_;
  while (i < metas.size() && metas[i].non_null_rows_before_block <= rank) ++i;
  // The loop stops one past the wanted block. Trailing empty blocks start at the total rank, which
  // a valid rank stays below, so they are not chosen.
  block_id_ = static_cast<uint32_t>(i == 0 ? 0 : i - 1);
  const BlockMeta& meta = metas[block_id_];
  block_rank_offset_ = meta.non_null_rows_before_block;
  block_first_row_ = block_id_ * kRowsPerBlock;
  // The last block has no successor to give a limit; the maximum keeps later calls from searching
  // again.
  next_block_start_rank_ = block_id_ + 1 < metas.size() ? metas[block_id_ + 1].non_null_rows_before_block
                                                        : std::numeric_limits<uint32_t>::max();
  block_ = index_->block_start(meta);
  dense_ = meta.dense;
  word_ = 0;
}

uint32_t OptionalIndexSelectCursor::select(uint32_t rank) {
  if (rank >= next_block_start_rank_) enter_block_of(rank);
  uint32_t k = rank - block_rank_offset_;
  if (!dense_) return block_first_row_ + load_le16(block_ + 2 * k);
  // Moves on while the next word's rank is still at or below k, which also passes empty words. In
  // a block of the first 5,120 rows, k = 70 stops at word 1, as word 2 starts at rank 128.
  while (word_ + 1 < kWordsPerDenseBlock && load_le16(block_ + (word_ + 1) * kDenseWordBytes + 8) <= k) {
    ++word_;
  }
  const uint8_t* word = block_ + word_ * kDenseWordBytes;
  uint64_t bits = common::load_le64(word);
  // Drops the set bits that rank before k: with k = 70 and word rank 64 six bits go, and the
  // lowest one left is bit 6, giving in-block row 70.
  for (uint32_t skip = k - load_le16(word + 8); skip > 0 && bits != 0; --skip) bits &= bits - 1;
  return block_first_row_ + word_ * 64 + static_cast<uint32_t>(std::countr_zero(bits));
}

IoResult<void> serialize_optional_index_block(std::span<const uint16_t> positions,
                                              common::Write& out) {
  if (positions.size() < kDenseBlockThreshold) {
    std::vector<uint8_t> bytes(2 * positions.size());
    for (size_t i = 0; i < positions.size(); ++i) put_le16(bytes.data() + 2 * i, positions[i]);
    return out.write_all(bytes);
  }
  // Every word is written, empty ones too, so that a dense block is always
  // 10,240 bytes and its offset follows from the block records alone.
  std::vector<uint8_t> bytes(kDenseBlockBytes, 0);
  std::array<uint64_t, kWordsPerDenseBlock> words{};
  for (uint16_t pos : positions) words[pos >> 6] |= uint64_t{1} << (pos & 63);
  uint32_t rank = 0;
  for (uint32_t w = 0; w < kWordsPerDenseBlock; ++w) {
    uint8_t* entry = bytes.data() + w * kDenseWordBytes;
    common::store_le64(entry, words[w]);
    // The rank leaves out the word's own bits, which keeps it in a u16: a full block's last word
    // holds 65,472, while the total of 65,536 would wrap to 0.
    put_le16(entry + 8, static_cast<uint16_t>(rank));
    rank += static_cast<uint32_t>(std::popcount(words[w]));
  }
  return out.write_all(bytes);
}

IoResult<void> serialize_optional_index(const column_values::Iterable<uint32_t>& non_null_row_ids,
                                        uint32_t num_rows, common::Write& out) {
  VORN_RETURN_IF_ERROR(common::VInt{num_rows}.serialize(out));
  std::vector<uint8_t> records;
  std::vector<uint16_t> positions;
  positions.reserve(kDenseBlockThreshold);
  uint32_t block = 0;
  auto flush_block = [&]() -> IoResult<void> {
    // Nothing is pending when the first row lies past block 0 or when there are no rows; an empty
    // block gets no record.
    if (positions.empty()) return {};
    VORN_RETURN_IF_ERROR(serialize_optional_index_block(positions, out));
    uint8_t record[4];
    put_le16(record, static_cast<uint16_t>(block));
    // A full block has 65,536 rows, one more than a u16 holds; count - 1 fits, and empty blocks
    // have already returned above.
    put_le16(record + 2, static_cast<uint16_t>(positions.size() - 1));
    records.insert(records.end(), record, record + 4);
    positions.clear();
    return {};
  };

  std::unique_ptr<column_values::Cursor<uint32_t>> rows = non_null_row_ids.boxed_iter();
  uint32_t scratch[512];
  bool first = true;
  uint32_t previous = 0;
  for (auto chunk = rows->next_chunk(scratch); !chunk.empty(); chunk = rows->next_chunk(scratch)) {
    for (uint32_t row : chunk) {
      // Row 0 equals the initial `previous`, so only `first` lets it through as the opening row.
      if (row >= num_rows || (!first && row <= previous)) {
        common::panic(fmt::format("optional index rows must increase and stay below {}: {} after {}",
                                  num_rows, row, previous));
      }
      first = false;
      previous = row;
      if ((row >> 16) != block) {
        VORN_RETURN_IF_ERROR(flush_block());
        block = row >> 16;
      }
      positions.push_back(static_cast<uint16_t>(row & 0xFFFF));
    }
  }
  VORN_RETURN_IF_ERROR(flush_block());
  // The u16 record count cannot say 65,536; written anyway it would read
  // back as no blocks at all.
  if (records.size() / 4 > kMaxStoredBlocks) {
    return IoError(IoError::Kind::kInvalidInput,
                   fmt::format("optional index has {} non-empty blocks, at most {} fit", records.size() / 4,
                               kMaxStoredBlocks));
  }
  VORN_RETURN_IF_ERROR(out.write_all(records));
  uint8_t count[2];
  put_le16(count, static_cast<uint16_t>(records.size() / 4));
  return out.write_all(count);
}

IoResult<OptionalIndex> open_optional_index(OwnedBytes bytes) {
  if (bytes.len() < 2) {
    return corrupt(fmt::format("{} bytes, shorter than the 2-byte block count", bytes.len()));
  }
  auto [body, count_bytes] = bytes.rsplit(2);
  uint32_t num_records = load_le16(count_bytes.data());

  std::span<const uint8_t> rest = body.as_span();
  VORN_ASSIGN_OR_RETURN(uint64_t num_rows, common::VInt::deserialize_u64(rest));
  if (num_rows > std::numeric_limits<uint32_t>::max()) {
    return corrupt(fmt::format("row count {} does not fit 32 bits", num_rows));
  }
  if (uint64_t{4} * num_records > rest.size()) {
    return corrupt(fmt::format("{} block records need {} bytes, {} left after the row count",
                               num_records, 4 * num_records, rest.size()));
  }
  size_t data_start = body.len() - rest.size();
  size_t records_start = body.len() - 4 * size_t{num_records};
  OwnedBytes block_data = body.slice(data_start, records_start);
  const uint8_t* records = body.data() + records_start;

  // Rounded up in 64 bits, as the sum can pass 32 bits: 65,537 rows make 2 blocks, 0 rows none.
  uint64_t num_blocks = (num_rows + kRowsPerBlock - 1) / kRowsPerBlock;
  auto metas = std::make_shared<std::vector<BlockMeta>>();
  metas->reserve(num_blocks);
  uint32_t rows_before = 0;
  uint32_t byte_offset = 0;
  for (uint32_t r = 0; r < num_records; ++r) {
    uint32_t block_id = load_le16(records + 4 * r);
    uint32_t count = uint32_t{load_le16(records + 4 * r + 2)} + 1;
    // An id below the number of entries built so far is a repeat or out of order. The gap up to a
    // higher id is filled with empty entries that take no data.
    if (block_id < metas->size() || block_id >= num_blocks) {
      return corrupt(fmt::format("block record {} names block {}; expected a block from {} below {}", r,
                                 block_id, metas->size(), num_blocks));
    }
    while (metas->size() < block_id) metas->push_back({rows_before, byte_offset, 0, false});
    metas->push_back({rows_before, byte_offset, count, count >= kDenseBlockThreshold});
    rows_before += count;
    byte_offset += block_data_len(count);
  }
  if (byte_offset != block_data.len()) {
    return corrupt(fmt::format("block records describe {} bytes of block data, found {}", byte_offset,
                               block_data.len()));
  }
  while (metas->size() < num_blocks) metas->push_back({rows_before, byte_offset, 0, false});

  OptionalIndex index;
  index.num_rows_ = static_cast<uint32_t>(num_rows);
  index.num_non_null_rows_ = rows_before;
  index.block_data_ = std::move(block_data);
  // Pointer and size are taken before the shared pointer is moved away; the array itself stays
  // put, so metas_ remains valid.
  index.metas_ = metas->data();
  index.num_blocks_ = metas->size();
  index.block_metas_ = std::move(metas);
  return index;
}

}  // namespace fulmex::columnar::column_index
