// The compact store of block locations of a version-3 block index. Blocks
// are grouped by 128; each group has a 36-byte record (a reference block and
// two slopes) and a bit stream of small residuals around the lines the
// slopes draw, so a lookup is a bisection plus constant-time decoding.
// Layout: docs/formats/engine-sstable.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "fulmex/ownedbytes/owned_bytes.h"
#include "fulmex/sstable/value.h"

namespace fulmex::sstable {

inline constexpr size_t kBlocksPerGroup = 128;
inline constexpr size_t kGroupRecordLen = 36;

// The decoded 36-byte record of one group.
struct BlockAddrBlockMetadata {
  uint64_t offset = 0;          // of the group's bits within the residual area
  uint64_t ref_start = 0;
  uint64_t ref_ordinal = 0;
  uint32_t start_slope = 0;
  uint32_t ordinal_slope = 0;
  uint8_t ordinal_width = 0;
  uint8_t start_width = 0;
  uint16_t num_blocks_minus_one = 0;

  void serialize(std::vector<uint8_t>& out) const;
  // Precondition: bytes.size() >= kGroupRecordLen.
  static BlockAddrBlockMetadata deserialize(std::span<const uint8_t> bytes);
  // Block j (0 <= j <= n) of the group from its bit stream `bits` (the
  // residual area from the group's offset on). Nothing when j > n, a width
  // is above 64, or `bits` is too short for block j's residuals.
  std::optional<BlockLocation> deserialize_block_addr(std::span<const uint8_t> bits,
                                                      size_t j) const;
};

// Collects block locations in block order and encodes them group by group.
class BlockAddrStoreWriter {
 public:
  // Appends a block; every 128th flushes a group.
  void write_block_meta(const BlockLocation& loc);
  // Encodes the pending (partial) group, if any.
  void flush_block();
  // Appends u64 LE record length, the records and the residual bits.
  // Precondition: flush_block was called after the last write_block_meta.
  void serialize(std::vector<uint8_t>& out) const;

 private:
  std::vector<BlockLocation> pending_;
  std::vector<uint8_t> records_;
  std::vector<uint8_t> bits_;
};

// Reads a store in place. Cheap to copy (shares the bytes).
class BlockAddrStore {
 public:
  // `bytes`: the u64 record length, the records, the residual bits to the
  // end. Nothing when the bytes are too short for the length or records.
  static std::optional<BlockAddrStore> open(ownedbytes::OwnedBytes bytes);
  // The location of block `b`, or nothing past the last block (or when the
  // store is corrupt there).
  std::optional<BlockLocation> get(uint64_t b) const;
  // The last block whose first ordinal is <= `ord` (block 0 when every
  // block starts above it), with its location; nothing for an empty or
  // corrupt store.
  std::optional<std::pair<uint64_t, BlockLocation>> binary_search_ord(uint64_t ord) const;
  size_t num_groups() const { return records_.len() / kGroupRecordLen; }

 private:
  BlockAddrBlockMetadata group(size_t g) const {
    return BlockAddrBlockMetadata::deserialize(records_.as_span().subspan(g * kGroupRecordLen));
  }
  std::span<const uint8_t> group_bits(const BlockAddrBlockMetadata& m) const;

  ownedbytes::OwnedBytes records_;
  ownedbytes::OwnedBytes bits_;
};

}  // namespace fulmex::sstable
