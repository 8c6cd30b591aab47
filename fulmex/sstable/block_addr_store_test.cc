/*
 * Checks the block address store by writing lists of locations, reopening the bytes and comparing
 * each answer with the source list. One test covers irregular lists of 1 to 300 blocks, one pins
 * the encoded bytes of evenly spaced blocks, and one damages chosen bytes and expects lookups to
 * fail cleanly. The byte positions used follow the serialized order: 8 bytes of record length, 36
 * bytes per group, then the residual bits.
 */
#include "fulmex/sstable/block_addr_store.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace fulmex::sstable {
namespace {

// The explicit flush is what keeps the tail: only each 128th block flushes by itself, so with 130
// blocks the last 2 would still be pending when serialize runs.
BlockAddrStore store_of(const std::vector<BlockLocation>& locs) {
  BlockAddrStoreWriter w;
  for (const auto& l : locs) w.write_block_meta(l);
  w.flush_block();
  std::vector<uint8_t> bytes;
  w.serialize(bytes);
  return BlockAddrStore::open(ownedbytes::OwnedBytes(std::move(bytes))).value();
}

// The last block whose first ordinal is <= ord (block 0 when none is).
size_t expected_block(const std::vector<BlockLocation>& locs, uint64_t ord) {
  size_t b = 0;
  for (size_t i = 0; i < locs.size(); ++i) {
    if (locs[i].first_ordinal <= ord) b = i;
  }
  return b;
}

// Going up to 300 crosses the group boundaries at 128 and 256. The fixed seed makes a failure
// repeatable.
TEST(BlockAddrStore, AgreesWithAVectorFor1To300Blocks) {
  std::mt19937_64 rng(42);
  for (size_t n = 1; n <= 300; ++n) {
    // Irregular sizes, with some huge jumps so widths vary.
    std::vector<BlockLocation> locs;
    uint64_t start = rng() % 1000;
    uint64_t ord = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t len = 1 + (rng() % 8 == 0 ? rng() % 1000000 : 4000 + rng() % 300);
      locs.push_back({ByteRange{start, start + len}, ord});
      start += len;
      // The gap is at least 1, so first ordinals strictly increase and every probe has a single
      // right answer.
      ord += 1 + (rng() % 5 == 0 ? rng() % 100000 : rng() % 400);
    }
    const BlockAddrStore store = store_of(locs);
    for (size_t b = 0; b < n; ++b) {
      auto got = store.get(b);
      ASSERT_TRUE(got.has_value()) << n << " " << b;
      ASSERT_EQ(*got, locs[b]) << n << " " << b;
    }
    EXPECT_FALSE(store.get(n).has_value()) << n;
    // A whole group further on, this index falls in a group that has no record, while n itself may
    // still fall inside the last group.
    EXPECT_FALSE(store.get(n + 128).has_value()) << n;
    for (size_t b = 0; b < n; ++b) {
      const uint64_t o = locs[b].first_ordinal;
      // The probe o - 1 must land in the previous block, and o + 1 may already be the next block's
      // first ordinal when the gap is 1. The expected block is therefore computed from the probe,
      // not taken from b. Ordinal 0 is kept at 0 to avoid wrapping.
      for (uint64_t probe : {o, o + 1, o == 0 ? 0 : o - 1}) {
        auto hit = store.binary_search_ord(probe);
        ASSERT_TRUE(hit.has_value());
        const size_t want = expected_block(locs, probe);
        ASSERT_EQ(hit->first, want) << n << " probe " << probe;
        ASSERT_EQ(hit->second, locs[want]);
      }
    }
    auto past = store.binary_search_ord(locs.back().first_ordinal + 1000000000);
    ASSERT_TRUE(past.has_value());
    EXPECT_EQ(past->first, n - 1);
  }
}

// With 129 blocks the first group is full and the second holds one block. Records start at byte 8
// and 8 + 36 = 44, the residual bits at 8 + 72 = 80.
TEST(BlockAddrStore, EvenBlocksGiveWidthOneAndCentreResiduals) {
  std::vector<BlockLocation> locs;
  for (uint64_t i = 0; i < 129; ++i) locs.push_back({ByteRange{i * 100, i * 100 + 100}, i * 7});
  BlockAddrStoreWriter w;
  for (const auto& l : locs) w.write_block_meta(l);
  w.flush_block();
  std::vector<uint8_t> bytes;
  w.serialize(bytes);
  ASSERT_EQ(bytes[0], 72);  // two 36-byte records
  const auto g0 = BlockAddrBlockMetadata::deserialize(std::span(bytes).subspan(8));
  const auto g1 = BlockAddrBlockMetadata::deserialize(std::span(bytes).subspan(44));
  EXPECT_EQ(g0.start_slope, 100u);
  EXPECT_EQ(g0.ordinal_slope, 7u);
  EXPECT_EQ(g0.start_width, 1);
  EXPECT_EQ(g0.ordinal_width, 1);
  EXPECT_EQ(g0.num_blocks_minus_one, 127);
  // 127 * 2 + 1 bits of ones: 31 bytes of 0xFF and one of 0x7F.
  const std::vector<uint8_t> bits0(bytes.begin() + 80, bytes.begin() + 80 + 32);
  for (size_t i = 0; i < 31; ++i) EXPECT_EQ(bits0[i], 0xFF);
  EXPECT_EQ(bits0[31], 0x7F);
  // The second group: one block, only the end residual; ordinal width 1.
  EXPECT_EQ(g1.num_blocks_minus_one, 0);
  EXPECT_EQ(g1.offset, 32u);
  // Block 128 is the reference of its own group, so its start is 128 * 100 = 12800 and it needs no
  // residuals for itself.
  EXPECT_EQ(g1.ref_start, 12800u);
  EXPECT_EQ(g1.ref_ordinal, 128u * 7);
  EXPECT_EQ(g1.start_slope, 100u);
  EXPECT_EQ(g1.ordinal_width, 1);
  EXPECT_EQ(bytes.size(), 80u + 32 + 1);
  EXPECT_EQ(bytes.back(), 0x01);
}

TEST(BlockAddrStore, CorruptStoresAnswerNothing) {
  std::vector<BlockLocation> locs;
  // Ten even blocks take 9 * 2 + 1 = 19 residual bits, padded to 3 bytes.
  for (uint64_t i = 0; i < 10; ++i) locs.push_back({ByteRange{i * 50, i * 50 + 50}, i});
  BlockAddrStoreWriter w;
  for (const auto& l : locs) w.write_block_meta(l);
  w.flush_block();
  std::vector<uint8_t> good;
  w.serialize(good);
  EXPECT_FALSE(BlockAddrStore::open(ownedbytes::OwnedBytes(std::vector<uint8_t>(7))).has_value());
  auto big_m = good;
  // A record length of 200 exceeds the 39 bytes that follow the length field.
  big_m[0] = 200;
  EXPECT_FALSE(BlockAddrStore::open(ownedbytes::OwnedBytes(big_m)).has_value());
  struct Case {
    size_t at;
    uint8_t byte;
  };
  // Offset far past the bits, widths past 64, n past the stream.
  for (const Case c : std::vector<Case>{{8 + 7, 0x7F}, {8 + 32, 200}, {8 + 33, 90}, {8 + 34, 0xFF}}) {
    auto bad = good;
    bad[c.at] = c.byte;
    // These edits leave the lengths intact, so opening still succeeds and the damage shows only on
    // lookup. With a forged count, block 11 needs 23 bits and fits in the 24 present; block 12
    // needs 25.
    auto s = BlockAddrStore::open(ownedbytes::OwnedBytes(bad)).value();
    // Blocks 1..11 may decode to garbage inside the bytes; none past them.
    for (uint64_t b = 12; b < 300; ++b) {
      EXPECT_FALSE(s.get(b).has_value()) << c.at << " " << b;
    }
    (void)s.binary_search_ord(5);
  }
  // Cut bits: the blocks whose residuals are gone answer nothing.
  auto cut = good;
  // Two bytes leave 16 bits, short of the 19 that block 9 needs.
  cut.resize(good.size() - 1);
  auto s = BlockAddrStore::open(ownedbytes::OwnedBytes(cut)).value();
  EXPECT_FALSE(s.get(9).has_value());
}

}  // namespace
}  // namespace fulmex::sstable
