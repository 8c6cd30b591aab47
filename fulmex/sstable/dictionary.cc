/*
 * Opens a table from its footer and turns key bounds into the byte range a stream has to read.
 * open_table splits the slice into block data and index, and loads the index according to the
 * version. plan_stream then uses that index to choose first and last blocks. Plans cover whole
 * blocks, so keys outside the bounds can still appear at either end of the range.
 */
#include "fulmex/sstable/dictionary.h"

#include <algorithm>
#include <string>

#include "fulmex/common/little_endian.h"

namespace fulmex::sstable {
namespace {

// Index offset (8 bytes), number of terms (8) and version (4).
constexpr uint64_t kFooterLen = 20;

IoError corruption() { return IoError(IoError::Kind::kInvalidData, "SSTable corruption"); }

}  // namespace

// Compares unsigned bytes, and a prefix sorts before its extensions: "ab" is less than "abc".
bool key_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

IoResult<TableParts> open_table(const ownedbytes::FileSlice& slice) {
  const uint64_t len = slice.len();
  if (len < kFooterLen) return IoError(IoError::Kind::kUnexpectedEof, "failed to fill whole buffer");
  VORN_ASSIGN_OR_RETURN(auto footer, slice.read_bytes_slice({len - kFooterLen, len}));
  const uint64_t index_offset = common::load_le64(footer.data());
  const uint64_t num_terms = common::load_le64(footer.data() + 8);
  const uint32_t version = common::load_le32(footer.data() + 16);
  // Keeps the next range from running backwards. An offset equal to the bound is allowed and gives
  // an empty index area.
  if (index_offset > len - kFooterLen) return corruption();
  VORN_ASSIGN_OR_RETURN(auto area, slice.read_bytes_slice({index_offset, len - kFooterLen}));

  TableParts parts;
  parts.data = slice.slice_to(index_offset);
  parts.num_terms = num_terms;
  if (version == 2) {
    VORN_ASSIGN_OR_RETURN(auto index, SSTableIndex::load_v2(std::move(area)));
    parts.index = std::make_shared<const SSTableIndex>(std::move(index));
  } else if (version == 3) {
    // Version 3 ends the area with an 8-byte length, so rsplit needs at least that much.
    if (area.len() < 8) return corruption();
    auto [index_bytes, fst_len_bytes] = area.rsplit(8);
    const uint64_t fst_len = common::load_le64(fst_len_bytes.data());
    // A zero length means there is no index to load: everything before the index offset is treated
    // as one block.
    if (fst_len == 0) {
      parts.index = std::make_shared<const SSTableIndex>(SSTableIndex::single_block(index_offset));
    } else {
      VORN_ASSIGN_OR_RETURN(auto index, SSTableIndex::load_v3(std::move(index_bytes), fst_len));
      parts.index = std::make_shared<const SSTableIndex>(std::move(index));
    }
  } else {
    // Kind Other, not InvalidData: the table may be well formed, only
    // written by a version this reader does not know.
    return IoError(IoError::Kind::kOther,
                   "Unsupported sstable version, expected one of [2, 3], found " +
                       std::to_string(version));
  }
  return parts;
}

StreamPlan plan_stream(const TableParts& t, const KeyBound& lower, const KeyBound& upper,
                       std::optional<uint64_t> limit) {
  StreamPlan plan;
  const SSTableIndex& index = *t.index;
  uint64_t start = 0;
  std::optional<uint64_t> start_block;
  if (lower.kind != KeyBound::Kind::kUnbounded) {
    start_block = index.locate_with_key(lower.key);
    std::optional<BlockLocation> loc;
    if (start_block) loc = index.get_block(*start_block);
    if (!loc) {
      plan.empty = true;
      return plan;
    }
    start = loc->byte_range.start;
    // A stream starting at a block whose first ordinal is 500 gets 499 here. For ordinal 0 there
    // is none before, so the field keeps its default.
    if (loc->first_ordinal > 0) plan.ordinal_before = loc->first_ordinal - 1;
  }
  std::optional<uint64_t> end_block;
  // If no block is found for the upper key, the end stays open and the plan runs to the end of the
  // data.
  if (upper.kind != KeyBound::Kind::kUnbounded) end_block = index.locate_with_key(upper.key);
  if (limit) {
    // Past a lower bound, keys of the start block may lie below it: count
    // from the next block so that the range still holds `limit` keys.
    const uint64_t base = start_block ? *start_block + 1 : 0;
    // With limit 10, start block 2 and block 3 beginning at ordinal 300, the plan ends with the
    // block located for ordinal 310. When the start block is the last one there is no base, and
    // the limit cuts nothing.
    if (auto base_loc = index.get_block(base)) {
      if (auto hit = index.locate_with_ord(*limit + base_loc->first_ordinal)) {
        end_block = end_block ? std::min(*end_block, hit->first) : hit->first;
      }
    }
  }
  uint64_t end = t.data.len();
  if (end_block) {
    if (auto loc = index.get_block(*end_block)) end = loc->byte_range.end;
  }
  // Catches bounds in reverse order, where the end block lies before the start block. Two bounds
  // within one block still give that whole block.
  if (end <= start) {
    plan.empty = true;
    return plan;
  }
  plan.range = ByteRange{start, end};
  return plan;
}

}  // namespace fulmex::sstable
