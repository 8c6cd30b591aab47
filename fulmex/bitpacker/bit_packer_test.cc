/*
 * Packs values through `BitPacker` into memory and reads them back with `BitUnpacker`, checking
 * both the exact bytes and the values. The round trips cover the valid widths, while fixed
 * examples pin the bit order. The remaining cases cover width selection, truncated data and
 * refused widths.
 */
#include "fulmex/bitpacker/bit_packer.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/bitpacker/bit_unpacker.h"

namespace fulmex::bitpacker {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes pack(const std::vector<uint64_t>& values, uint8_t num_bits) {
  common::VecWriter out;
  BitPacker packer;
  for (uint64_t v : values) EXPECT_TRUE(packer.write(v, num_bits, out).ok());
  // The partial word and any buffered bytes reach `out` only here, so the result must be taken
  // after the close.
  EXPECT_TRUE(packer.close(out).ok());
  return std::move(out).take();
}

TEST(BitPackerTest, WidthThreeExamplePacksIntoThreeBytesAndReadsBackOnTheSlowPath) {
  std::vector<uint64_t> values = {1, 2, 3, 4, 5, 6, 7, 0};
  Bytes bytes = pack(values, 3);
  // The first byte is 1 + (2 << 3) + (3 << 6) = 0xD1, where the top bit of 3 spills over as a
  // zero. In all, 8 values of 3 bits fill exactly 24 bits.
  EXPECT_EQ(bytes, (Bytes{0xD1, 0x58, 0x1F}));
  BitUnpacker unpacker(3);
  for (uint32_t i = 0; i < values.size(); ++i) EXPECT_EQ(unpacker.get(i, bytes), values[i]) << i;
}

TEST(BitPackerTest, WidthSixtyFourStoresEachValueAsItsEightBytes) {
  // Each value completes a word with no bits left over, which exercises the packer's branch that
  // avoids a shift by 64.
  std::vector<uint64_t> values = {0x0123456789ABCDEFull, ~uint64_t{0}, 0, 42};
  Bytes bytes = pack(values, 64);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8),
            (Bytes{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}));
  BitUnpacker unpacker(64);
  for (uint32_t i = 0; i < values.size(); ++i) EXPECT_EQ(unpacker.get(i, bytes), values[i]);
}

TEST(BitPackerTest, WidthZeroWritesNothingAndReadsZero) {
  EXPECT_TRUE(pack({0, 0, 0}, 0).empty());
  BitUnpacker unpacker(0);
  EXPECT_EQ(unpacker.get(0, {}), 0u);
  EXPECT_EQ(unpacker.get(1'000'000, {}), 0u);
}

// Every valid width, lengths around word and buffer boundaries: exactly
// ceil(n·w/8) bytes, and every value (the last ones on the slow path) back.
TEST(BitPackerTest, EveryWidthRoundTripsWithoutPadding) {
  std::mt19937_64 rng(7);
  for (unsigned w = 0; w <= 64; ++w) {
    if (!BitUnpacker::is_valid_num_bits(w)) continue;
    // Width 64 has its own case because shifting a 64-bit value by 64 is undefined.
    uint64_t mask = w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
    // 64 values end on a word boundary at any width. 4099 values overflow the packer's 4096-byte
    // buffer from width 8 up, forcing a drain in mid-stream.
    for (size_t n : {size_t{1}, size_t{7}, size_t{64}, size_t{4099}}) {
      SCOPED_TRACE(testing::Message() << "width " << w << " n " << n);
      std::vector<uint64_t> values(n);
      for (uint64_t& v : values) v = rng() & mask;
      Bytes bytes = pack(values, static_cast<uint8_t>(w));
      ASSERT_EQ(bytes.size(), (n * w + 7) / 8);
      BitUnpacker unpacker(static_cast<uint8_t>(w));
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(unpacker.get(i, bytes), values[i]) << i;
    }
  }
}

TEST(BitPackerTest, ComputeNumBitsSkipsWidthsAboveFiftySix) {
  struct Case {
    uint64_t max_value;
    uint8_t num_bits;
  };
  // The largest 56-bit value keeps width 56, while 1 << 56 needs 57 bits and is raised to 64.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{255, 8}, Case{256, 9},
                 Case{(uint64_t{1} << 56) - 1, 56}, Case{uint64_t{1} << 56, 64},
                 Case{~uint64_t{0}, 64}}) {
    EXPECT_EQ(compute_num_bits(c.max_value), c.num_bits) << c.max_value;
  }
}

TEST(BitPackerTest, ReadingPastDamagedDataGivesZeroInsteadOfReadingOutside) {
  Bytes bytes = {0xFF, 0xFF};
  BitUnpacker unpacker(12);
  EXPECT_EQ(unpacker.get(0, bytes), 0xFFFu);
  // Value 1 covers bits 12 to 23, but the data ends after bit 15, so just four ones remain. Value
  // 5 would start at bit 60, wholly past the end.
  EXPECT_EQ(unpacker.get(1, bytes), 0xFu);
  EXPECT_EQ(unpacker.get(5, bytes), 0u);
}

TEST(BitUnpackerDeathTest, RefusesWidthsBetweenFiftySevenAndSixtyThree) {
  for (uint8_t w : {uint8_t{57}, uint8_t{63}, uint8_t{65}}) {
    EXPECT_DEATH(BitUnpacker{w}, "assertion failed: num_bits <= 7 \\* 8 \\|\\| num_bits == 64");
  }
}

}  // namespace
}  // namespace fulmex::bitpacker
