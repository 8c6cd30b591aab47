/*
 * Checks the version-3 index both as raw bytes and through its lookups. The first test writes a
 * real two-block table, finds the index through the table's footer and compares the stored
 * transducer and address store with what the opened dictionary answers. The second assembles an
 * index area by hand around a keyless transducer, then alters it to see loading fail.
 */
#include "fulmex/sstable/sstable_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fulmex/common/write.h"
#include "fulmex/sstable/test_util.h"

namespace fulmex::sstable {
namespace {

using testing::bytes_of;
using testing::le64_at;

TEST(SSTableIndex, TwoBlocksGiveATwoKeyTransducerAndOneGroup) {
  // 45 random 100-byte keys: the first block closes after about 39.
  std::mt19937 rng(1);
  std::vector<std::string> keys;
  for (int i = 0; i < 45; ++i) {
    std::string k(100, 'a');
    // The fixed seed yields the same keys on every run, so the split between the blocks does not
    // move.
    for (auto& ch : k) ch = static_cast<char>('a' + rng() % 26);
    keys.push_back(k);
  }
  // The writer takes keys in increasing order only; a refused key would make void_table return an
  // empty table.
  std::sort(keys.begin(), keys.end());
  const auto t = testing::void_table(keys);
  // The footer is the last 28 bytes: transducer length, index offset and key count at eight bytes
  // each, then a four-byte version.
  const uint64_t fst_len = le64_at(t, t.size() - 28);
  const uint64_t index_offset = le64_at(t, t.size() - 20);
  ASSERT_GT(fst_len, 0u);
  std::vector<uint8_t> fst_bytes(t.begin() + index_offset, t.begin() + index_offset + fst_len);
  auto fst = fst::raw::Fst::create(ownedbytes::OwnedBytes(fst_bytes)).value();
  EXPECT_EQ(fst.len(), 2u);
  auto dict = testing::open_void(t);
  const SSTableIndex& index = *dict.parts().index;
  // Block 1's first ordinal equals the number of keys in block 0, so keys[split - 1] ends block 0
  // and keys[split] starts block 1.
  const uint64_t split = index.get_block(1).value().first_ordinal;
  ASSERT_GT(split, 30u);
  // The first separator is the shortened last key of block 0 (block 0);
  // the second the table's last key (block 1).
  std::vector<uint8_t> s0(keys[split - 1].begin(), keys[split - 1].end());
  shorten_separator(s0, bytes_of(keys[split]));
  // The keys hold only letters, so the byte right after the first difference can be raised and the
  // rest is cut.
  EXPECT_LT(s0.size(), 100u);
  EXPECT_EQ(fst.get(s0), std::optional<uint64_t>(0));
  EXPECT_EQ(fst.get(bytes_of(keys.back())), std::optional<uint64_t>(1));
  const size_t store_at = index_offset + fst_len;
  EXPECT_EQ(le64_at(t, store_at), 36u);
  const auto rec = BlockAddrBlockMetadata::deserialize(std::span(t).subspan(store_at + 8));
  EXPECT_EQ(rec.num_blocks_minus_one, 1);
  EXPECT_EQ(rec.ref_start, 0u);
  EXPECT_EQ(rec.ref_ordinal, 0u);

  struct Case {
    std::vector<uint8_t> key;
    std::optional<uint64_t> block;
  };
  std::vector<uint8_t> between = s0;
  between.push_back(0);  // above the separator, below the next block's first key
  std::vector<uint8_t> past(keys.back().begin(), keys.back().end());
  past.push_back(0);
  const std::vector<Case> cases = {
      {{}, 0},
      {std::vector<uint8_t>(keys[split - 1].begin(), keys[split - 1].end()), 0},
      {s0, 0},        // equal to a separator: that separator's block
      {between, 1},   // between two separators: the later block
      {std::vector<uint8_t>(keys.back().begin(), keys.back().end()), 1},
      {past, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(index.locate_with_key(c.key), c.block);
  EXPECT_EQ(index.locate_with_ord(split)->first, 1u);
  EXPECT_EQ(index.locate_with_ord(split - 1)->first, 0u);
  EXPECT_EQ(index.locate_with_ord(1000)->first, 1u);
  // The four bytes between the last block and the index are the terminator from write_table_end.
  EXPECT_EQ(index.get_block(1)->byte_range.end + 4, index_offset);
  EXPECT_FALSE(index.get_block(2).has_value());
}

TEST(SSTableIndex, TransducerWithoutKeysLoads) {
  // Header (version 2, type 0) and footer (0 keys, root address 0).
  std::vector<uint8_t> bytes(32, 0);
  bytes[0] = 2;
  const std::vector<uint8_t> empty_store(8, 0);
  bytes.insert(bytes.end(), empty_store.begin(), empty_store.end());
  auto index = SSTableIndex::load_v3(ownedbytes::OwnedBytes(bytes), 32);
  ASSERT_TRUE(index.ok());
  EXPECT_FALSE(index->locate_with_key(bytes_of("a")).has_value());
  // The address store has no blocks either, so lookups by number and by ordinal also come back
  // empty.
  EXPECT_FALSE(index->get_block(0).has_value());
  EXPECT_FALSE(index->locate_with_ord(0).has_value());
  // Loading refuses short or foreign transducers.
  EXPECT_FALSE(SSTableIndex::load_v3(ownedbytes::OwnedBytes(bytes), 31).ok());
  auto v9 = bytes;
  v9[0] = 9;
  EXPECT_FALSE(SSTableIndex::load_v3(ownedbytes::OwnedBytes(v9), 32).ok());
  // Cutting at 36 leaves the address store four of its eight bytes.
  EXPECT_FALSE(SSTableIndex::load_v3(ownedbytes::OwnedBytes(
                   std::vector<uint8_t>(bytes.begin(), bytes.begin() + 36)), 32).ok());
}

}  // namespace
}  // namespace fulmex::sstable
