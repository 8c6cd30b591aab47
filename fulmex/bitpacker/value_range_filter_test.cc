/*
 * Checks the range filter against hand-written results, against a plain scan of random streams,
 * and by running the AVX2 and scalar paths on the same input. A death test covers data too short
 * for the requested ids. The random seeds are fixed, so a failing round fails again on the next
 * run.
 */
#include "fulmex/bitpacker/value_range_filter.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/bitpacker/bit_packer.h"
#include "fulmex/bitpacker/bit_unpacker.h"

namespace fulmex::bitpacker {
namespace {

using Ids = std::vector<uint32_t>;

// Failures are reported with EXPECT because gtest's ASSERT macros work only in functions that
// return void.
std::vector<uint8_t> pack(const std::vector<uint64_t>& values, uint8_t num_bits) {
  common::VecWriter out;
  BitPacker packer;
  for (uint64_t v : values) EXPECT_TRUE(packer.write(v, num_bits, out).ok());
  EXPECT_TRUE(packer.close(out).ok());
  return std::move(out).take();
}

// The reference answer: it compares in 64 bits and uses no block decoding, clamping or in-place
// compaction, so get is all it shares with the narrow path.
Ids scan(const BitUnpacker& u, uint64_t lo, uint64_t hi, uint32_t start, uint32_t end,
         const std::vector<uint8_t>& data) {
  Ids ids;
  for (uint32_t id = start; id < end; ++id) {
    uint64_t v = u.get(id, data);
    if (lo <= v && v <= hi) ids.push_back(id);
  }
  return ids;
}

TEST(ValueRangeFilterTest, KnownCasesReplaceTheOutput) {
  const std::vector<uint8_t> width3 = {0xD1, 0x58, 0x1F};  // 1, 2, 3, 4, 5, 6, 7, 0
  struct Case {
    const char* name;
    uint8_t num_bits;
    uint64_t lo, hi;
    uint32_t start, end;
    Ids expected;
  };
  // The start at 2^32 takes the early exit for bounds above 32 bits, while the clamped case still
  // has to find the 7 at id 6. At width zero every value is 0 and takes no bytes, so empty data is
  // enough and only ranges that include 0 match.
  const std::vector<Case> cases = {
      {"example", 3, 2, 3, 0, 8, {1, 2}},
      {"sub-range of ids", 3, 0, 7, 3, 6, {3, 4, 5}},
      {"range start at 2^32", 3, uint64_t{1} << 32, ~uint64_t{0}, 0, 8, {}},
      {"range end clamped to u32", 3, 7, ~uint64_t{0}, 0, 8, {6}},
      {"end before start", 3, 0, 7, 5, 2, {}},
      {"empty id range", 3, 0, 7, 4, 4, {}},
      {"lo above hi", 3, 5, 4, 0, 8, {}},
      {"width zero matches every id", 0, 0, 0, 2, 5, {2, 3, 4}},
      {"width zero, range above zero", 0, 1, 9, 0, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ids out = {99, 98, 97, 96, 95, 94, 93, 92, 91, 90};  // stale content must go
    BitUnpacker(c.num_bits).get_ids_for_value_range(c.lo, c.hi, c.start, c.end,
                                                    c.num_bits ? width3 : std::vector<uint8_t>{},
                                                    out);
    EXPECT_EQ(out, c.expected);
  }
}

// Random widths (narrow ones through the block decoder and the filter, wide
// ones through get), random id windows and value ranges, against a scan.
TEST(ValueRangeFilterTest, AgreesWithAScanOnRandomData) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 400; ++round) {
    unsigned w = rng() % 65;
    // Widths 57 to 63 are skipped because the constructor would stop the process on them.
    if (!BitUnpacker::is_valid_num_bits(w)) continue;
    uint64_t mask = w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
    uint32_t n = static_cast<uint32_t>(rng() % 300);
    std::vector<uint64_t> values(n);
    for (uint64_t& v : values) v = rng() & mask;
    std::vector<uint8_t> data = pack(values, static_cast<uint8_t>(w));
    uint32_t start = n ? static_cast<uint32_t>(rng() % (n + 1)) : 0;
    // The + 1 in both moduli keeps them above zero and lets start or end equal n. With start == n
    // the window is empty, and end never passes n, so the data holds every id asked for.
    uint32_t end = start + static_cast<uint32_t>(rng() % (n - start + 1));
    uint64_t a = n ? values[rng() % n] : 0;
    // One bound is a value that occurs when there are any; the other is usually at most 65535
    // above it. The sum is not masked, so at width 32 it can pass 2^32 and reach the clamp.
    uint64_t b = (rng() & 3) == 0 ? (rng() & mask) : a + (rng() & 0xFFFF);
    uint64_t lo = std::min(a, b), hi = std::max(a, b);
    BitUnpacker u(static_cast<uint8_t>(w));
    Ids out = {1, 2, 3};
    u.get_ids_for_value_range(lo, hi, start, end, data, out);
    ASSERT_EQ(out, scan(u, lo, hi, start, end, data))
        << "width " << w << " ids " << start << ".." << end << " range " << lo << ".." << hi;
  }
}

TEST(ValueRangeFilterTest, Avx2AndScalarPathsGiveTheSameIds) {
  if (!avx2_supported()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937_64 rng(3);
  for (int round = 0; round < 300; ++round) {
    // Lengths that are not multiples of 8 also exercise the scalar tail of the AVX2 path.
    size_t n = rng() % 200;
    unsigned w = 1 + rng() % 32;
    uint32_t mask = w == 32 ? ~uint32_t{0} : (uint32_t{1} << w) - 1;
    std::vector<uint32_t> vals(n);
    for (uint32_t& v : vals) v = static_cast<uint32_t>(rng()) & mask;
    uint32_t a = static_cast<uint32_t>(rng()) & mask, b = static_cast<uint32_t>(rng()) & mask;
    // Bounds at the unsigned extremes catch a signed comparison.
    if (round % 10 == 0) b = ~uint32_t{0};
    uint32_t lo = std::min(a, b), hi = std::max(a, b);
    uint32_t id_start = static_cast<uint32_t>(rng() % 1000);
    // Both paths overwrite their input with ids, so each needs its own copy. Slots past the
    // returned count hold leftovers that may differ and are not compared.
    std::vector<uint32_t> scalar = vals, avx2 = vals;
    size_t ks = filter_vals_scalar(lo, hi, id_start, scalar.data(), n);
    size_t ka = filter_vals_avx2(lo, hi, id_start, avx2.data(), n);
    ASSERT_EQ(ks, ka) << round;
    ASSERT_EQ(Ids(scalar.begin(), scalar.begin() + ks), Ids(avx2.begin(), avx2.begin() + ka))
        << round;
  }
}

// Nine 3-bit values take 27 bits and so need 4 bytes, one more than given; an id end of 8 would
// need exactly 3 and pass the check.
TEST(ValueRangeFilterDeathTest, DataShorterThanTheIdRangeStops) {
  std::vector<uint8_t> data(3);
  std::vector<uint32_t> out;
  EXPECT_DEATH(BitUnpacker(3).get_ids_for_value_range(0, 7, 0, 9, data, out),
               "Requested index is out of bounds.");
}

}  // namespace
}  // namespace fulmex::bitpacker
