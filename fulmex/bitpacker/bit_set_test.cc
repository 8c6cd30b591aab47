/*
 * Checks the writable set's serialized bytes and what the read-only set makes of them. Most cases
 * build or damage a byte buffer, open it and compare the iterated members with the reported
 * length, since the two are computed separately and must agree.
 */
#include "fulmex/bitpacker/bit_set.h"

#include <vector>

#include <gtest/gtest.h>

namespace fulmex::bitpacker {
namespace {

using Bytes = std::vector<uint8_t>;
using Values = std::vector<uint32_t>;

// max_value 70 holding 0 and 69.
const Bytes kSet70 = {0x46, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

Values members(const ReadOnlyBitSet& set) { return Values(set.begin(), set.end()); }

ReadOnlyBitSet open_ok(Bytes bytes) {
  auto set = ReadOnlyBitSet::open(OwnedBytes(std::move(bytes)));
  EXPECT_TRUE(set.ok()) << (set.ok() ? "" : set.error().to_string());
  return std::move(set).value();
}

TEST(BitSetTest, WriterEmitsTheKnownBytesAndReaderOpensThem) {
  BitSet set = BitSet::with_max_value(70);
  set.insert(0);
  set.insert(69);
  // Inserted and removed again to show that neither the count nor the bytes keep a trace.
  set.insert(33);
  set.remove(33);
  EXPECT_EQ(set.len(), 2u);
  common::VecWriter out;
  ASSERT_TRUE(set.serialize(out).ok());
  // 0x46 is max_value 70. Value 69 is bit 5 of word 1, so it appears as 0x20 in byte 4 + 8 = 12.
  EXPECT_EQ(out.bytes(), kSet70);

  ReadOnlyBitSet read = open_ok(kSet70);
  EXPECT_EQ(read.max_value(), 70u);
  EXPECT_EQ(members(read), (Values{0, 69}));
  EXPECT_EQ(read.len(), 2u);
  EXPECT_TRUE(read.contains(69));
  EXPECT_FALSE(read.contains(68));
}

// A bit at or above max_value (never written, only in damaged bytes) must
// neither be yielded nor counted: count and members have to agree.
TEST(BitSetTest, BitsAtOrAboveMaxValueAreIgnoredEverywhere) {
  Bytes bytes = kSet70;
  bytes[12] |= 0x40;  // value 70
  bytes[19] |= 0x80;  // value 127
  ReadOnlyBitSet set = open_ok(bytes);
  EXPECT_EQ(members(set), (Values{0, 69}));
  EXPECT_EQ(set.len(), 2u);
  EXPECT_FALSE(set.contains(70));
  EXPECT_FALSE(set.contains(127));
}

TEST(BitSetTest, MalformedBytesAreRefused) {
  // The first two inputs are shorter than the header, the third has 3 word bytes, and the last
  // declares max_value 65, which needs two words, but carries one.
  for (const Bytes& bytes : {Bytes{}, Bytes{0x01, 0x00, 0x00},
                             Bytes{0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},
                             Bytes{0x41, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}}) {
    auto set = ReadOnlyBitSet::open(OwnedBytes(bytes));
    ASSERT_FALSE(set.ok()) << bytes.size();
    EXPECT_EQ(set.error().kind(), common::IoError::Kind::kInvalidData);
  }
}

TEST(BitSetTest, EdgeSizes) {
  // With max_value 0 the header alone is a complete set, and `begin()` equals `end()` at once.
  ReadOnlyBitSet empty = open_ok({0, 0, 0, 0});
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_TRUE(members(empty).empty());

  // 128 fills two words exactly, so the last word must keep all 64 bits when the surplus is
  // masked.
  BitSet full = BitSet::with_max_value_and_full(128);
  common::VecWriter out;
  ASSERT_TRUE(full.serialize(out).ok());
  ReadOnlyBitSet read = open_ok(out.bytes());
  EXPECT_EQ(read.len(), 128u);
  Values all = members(read);
  ASSERT_EQ(all.size(), 128u);
  EXPECT_EQ(all.front(), 0u);
  EXPECT_EQ(all.back(), 127u);
}

TEST(BitSetTest, IntersectKeepsCommonValues) {
  // Intersection takes read-only sets, so each operand is written out and reopened.
  auto make = [](Values vs) {
    BitSet set = BitSet::with_max_value(100);
    for (uint32_t v : vs) set.insert(v);
    common::VecWriter out;
    EXPECT_TRUE(set.serialize(out).ok());
    return open_ok(out.bytes());
  };
  // With max_value 100 there are two words; 2 is common in the first and 70 in the second, so both
  // have to be combined.
  ReadOnlyBitSet both = intersect_bitsets(make({1, 2, 70}), make({2, 3, 70, 99}));
  EXPECT_EQ(both.max_value(), 100u);
  EXPECT_EQ(members(both), (Values{2, 70}));
  EXPECT_EQ(both.len(), 2u);
}

}  // namespace
}  // namespace fulmex::bitpacker
