/*
 * Checks the packed byte layout against hand-written bytes, the agreement of the scalar and vector
 * code, and the delta round trip. The layout tests run through pack_with for each implementation
 * that impls() reports, so on a processor without vector support they still cover the scalar code.
 * Only the direct comparison of the two is skipped there.
 */
#include "fulmex/src/postings/block_packer.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace fulmex::postings {
namespace {

using Block = std::array<uint32_t, kBlockLen>;

std::vector<uint8_t> pack_with(PackerImpl impl, const Block& v, uint32_t width) {
  // Sixteen extra bytes, one more row of four lane words, hold a marker that shows any write past
  // the packed length.
  std::vector<uint8_t> out(packed_block_len(width) + 16, 0xAB);
  EXPECT_EQ(pack_block_with(impl, v.data(), width, out.data()), packed_block_len(width));
  // Nothing is written past the block.
  for (size_t i = packed_block_len(width); i < out.size(); ++i) EXPECT_EQ(out[i], 0xAB) << i;
  out.resize(packed_block_len(width));
  return out;
}

std::vector<PackerImpl> impls() {
  std::vector<PackerImpl> r{PackerImpl::kScalar};
  // Asking for the vector code is allowed only after this check.
  if (vector_packer_available()) r.push_back(PackerImpl::kVector);
  return r;
}

TEST(BlockPacker, LayoutMatchesKnownBytes) {
  Block alternating{};
  for (size_t i = 0; i < kBlockLen; ++i) alternating[i] = static_cast<uint32_t>(i % 2);
  Block fifth_only{};
  fifth_only[4] = 1;
  Block lane3_top{};
  lane3_top[127] = 0xFFFFFFFFu;  // value 31 of lane 3 at width 32: last 4 bytes
  struct Case {
    const char* name;
    Block values;
    uint32_t width;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> last_word(16 * 32, 0);
  for (size_t i = 16 * 32 - 4; i < 16 * 32; ++i) last_word[i] = 0xFF;
  std::vector<uint8_t> fifth(16, 0);
  // v[4] is value 1 of lane 0, so at width 1 it lands in bit 1 of the first byte. In the
  // alternating case the odd indexes fill lanes 1 and 3, giving those words all ones.
  fifth[0] = 0x02;
  const std::vector<Case> cases = {
      {"i mod 2", alternating, 1,
       {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"v[4] = 1", fifth_only, 1, fifth},
      {"width 32", lane3_top, 32, last_word},
      {"all zero", Block{}, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(block_width(c.values.data()), c.width) << c.name;
    for (PackerImpl impl : impls()) {
      EXPECT_EQ(pack_with(impl, c.values, c.width), c.bytes) << c.name;
      Block back{};
      // Starting from sevens proves that unpacking at width 0 really writes zeros instead of
      // leaving the buffer alone.
      back.fill(7);
      unpack_block_with(impl, c.bytes.data(), c.width, back.data());
      EXPECT_EQ(back, c.values) << c.name;
    }
  }
}

TEST(BlockPacker, ValueCrossingAWordContinuesAtBitZero) {
  // Width 3: lane value 10 of lane 0 (v[40]) covers bits 30..32 of lane 0.
  Block v{};
  // Words are little-endian, so bits 30 and 31 are the top of byte 3. Word 1 of the same lane
  // begins at byte 16, after word 0 of all four lanes.
  v[40] = 0b111;
  std::vector<uint8_t> expected(48, 0);
  expected[3] = 0xC0;   // bits 30, 31 of word 0 of lane 0
  expected[16] = 0x01;  // bit 0 of word 1 of lane 0
  for (PackerImpl impl : impls()) EXPECT_EQ(pack_with(impl, v, 3), expected);
}

TEST(BlockPacker, ScalarAndVectorAgreeForEveryWidth) {
  if (!vector_packer_available()) GTEST_SKIP() << "no vector unit";
  // A fixed seed makes a failing width reproducible.
  std::mt19937 rng(42);
  for (uint32_t width = 0; width <= 32; ++width) {
    for (int round = 0; round < 20; ++round) {
      Block v{};
      // The shift is done in 64 bits so that width 32 gives 2^32 - 1.
      const uint64_t limit = width == 0 ? 0 : (uint64_t{1} << width) - 1;
      for (uint32_t& x : v) x = static_cast<uint32_t>(std::uniform_int_distribution<uint64_t>(0, limit)(rng));
      const auto scalar = pack_with(PackerImpl::kScalar, v, width);
      ASSERT_EQ(pack_with(PackerImpl::kVector, v, width), scalar) << "width " << width;
      Block a{}, b{};
      unpack_block_with(PackerImpl::kScalar, scalar.data(), width, a.data());
      // Both unpackers read the scalar bytes, so each is checked against the original values and
      // not just against its own packer.
      unpack_block_with(PackerImpl::kVector, scalar.data(), width, b.data());
      ASSERT_EQ(a, v) << "width " << width;
      ASSERT_EQ(b, v) << "width " << width;
    }
  }
}

TEST(BlockPacker, StrictDeltasAndTheirInverse) {
  struct Case {
    const char* name;
    uint32_t base;
    uint32_t first;
    uint32_t step;
    uint32_t width;
    uint32_t d0;
  };
  // Ids first, first + step, ...; with base 0 the first delta is the id itself.
  const std::vector<Case> cases = {
      {"first block from doc 0", 0, 0, 1, 0, 0},
      {"first block from doc 5", 0, 5, 1, 3, 5},
      {"second block", 127, 130, 2, 2, 2},
      {"gaps of 1000", 10, 1011, 1000, 10, 1000},
  };
  for (const Case& c : cases) {
    Block ids{};
    for (size_t i = 0; i < kBlockLen; ++i) ids[i] = c.first + c.step * static_cast<uint32_t>(i);
    Block d{};
    EXPECT_EQ(strict_deltas(ids.data(), c.base, d.data()), c.width) << c.name;
    EXPECT_EQ(d[0], c.d0) << c.name;
    // Uses the same base as the forward step; the deltas are overwritten by the ids they came
    // from.
    integrate_strict(d.data(), c.base);
    EXPECT_EQ(d, ids) << c.name;
  }
  Block plain{};
  // Each value adds 2 to the start of 10, so the last of the 128 sums is 266.
  plain.fill(2);
  integrate_plain(plain.data(), 10);
  EXPECT_EQ(plain[0], 12u);
  EXPECT_EQ(plain[127], 10u + 2 * 128);
}

}  // namespace
}  // namespace fulmex::postings
