/*
 * Checks the statistics pass, the header bytes and the divider against fixed tables and
 * independently computed results. The collect helper runs codes through a StatsCollector for the
 * table, the random gcd check and the byte round trip, while the corrupt-input test hands bytes
 * straight to deserialize. Random inputs come from fixed seeds, so a failing run repeats.
 */
#include "fulmex/columnar/column_values/column_stats.h"

#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/columnar/column_values/divider.h"

namespace fulmex::columnar::column_values {
namespace {

using Bytes = std::vector<uint8_t>;

ColumnStats collect(const std::vector<uint64_t>& codes) {
  StatsCollector c;
  for (uint64_t v : codes) c.collect(v);
  return c.stats();
}

TEST(ColumnStatsTest, CollectorTable) {
  struct Case {
    std::vector<uint64_t> codes;
    ColumnStats stats;  // min, max, gcd, rows
  };
  // Differences are taken to the first code: 6, 10, 15 gives 4 and 9, whose gcd is 1. For 0 and
  // the largest u64 the single difference is itself the gcd, so the amplitude is 1.
  const std::vector<Case> cases = {
      {{}, {0, 0, 1, 0}},
      {{42}, {42, 42, 1, 1}},
      {{10, 20, 30}, {10, 30, 10, 3}},
      {{5, 5, 7}, {5, 7, 2, 3}},  // the zero difference to the first is ignored
      {{7, 5}, {5, 7, 2, 2}},     // absolute difference
      {{9, 9, 9}, {9, 9, 1, 3}},
      {{100, 40, 70}, {40, 100, 30, 3}},  // the gcd shrinks from 60 to 30
      {{0, ~uint64_t{0}}, {0, ~uint64_t{0}, ~uint64_t{0}, 2}},
      {{6, 10, 15}, {6, 15, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.codes));
    EXPECT_EQ(collect(c.codes), c.stats);
  }
}

TEST(ColumnStatsTest, GcdMatchesTheDefinitionOnRandomSequences) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    uint64_t step = 1 + rng() % 1000;
    uint64_t base = rng() % 1'000'000;
    std::vector<uint64_t> codes(1 + rng() % 50);
    for (uint64_t& v : codes) v = base + step * (rng() % 100);
    uint64_t g = 0;
    // gcd(0, x) is x, so 0 is a neutral start and remains only if all codes are equal, where the
    // collector reports 1. The result can be a multiple of `step`, so `step` itself is not the
    // expected value.
    for (uint64_t v : codes) g = std::gcd(g, v > codes[0] ? v - codes[0] : codes[0] - v);
    EXPECT_EQ(collect(codes).gcd, g == 0 ? 1 : g);
  }
}

TEST(ColumnStatsTest, SerializedBytesAndBack) {
  struct Case {
    std::vector<uint64_t> codes;
    Bytes bytes;
  };
  // The high bit marks the last byte of a VInt, so 0x8A, 0x8A, 0x82, 0x83 reads as 10, 10, 2, 3.
  for (const Case& c : {Case{{}, {0x80, 0x81, 0x80, 0x80}},
                        Case{{10, 20, 30}, {0x8A, 0x8A, 0x82, 0x83}}}) {
    ColumnStats stats = collect(c.codes);
    common::VecWriter out;
    ASSERT_TRUE(stats.serialize(out).ok());
    EXPECT_EQ(out.bytes(), c.bytes);
    EXPECT_EQ(stats.num_bytes(), c.bytes.size());

    Bytes with_rest = c.bytes;
    with_rest.push_back(0xAB);
    OwnedBytes data{with_rest};
    auto read = ColumnStats::deserialize(data);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, stats);
    ASSERT_EQ(data.len(), 1u);  // the bytes after the statistics remain
    EXPECT_EQ(data[0], 0xAB);
  }
}

TEST(ColumnStatsTest, CorruptBytesAreRefused) {
  struct Case {
    Bytes bytes;
    const char* message;
  };
  // 0x02 lacks the high bit, so the third VInt runs off the end. The last row is four complete
  // VInts and fails only on its gcd.
  for (const Case& c : {Case{{}, "Reach end of buffer while reading VInt"},
                        Case{{0x8A, 0x8A, 0x02}, "Reach end of buffer while reading VInt"},
                        Case{{0x80, 0x80, 0x80, 0x80}, "GCD of 0 is forbidden"}}) {
    OwnedBytes data{c.bytes};
    auto read = ColumnStats::deserialize(data);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), common::IoError::Kind::kInvalidData);
    EXPECT_EQ(read.error().to_string(), c.message);
  }
}

TEST(DividerTest, AgreesWithHardwareDivision) {
  std::mt19937_64 rng(9);
  std::vector<uint64_t> divisors = {1, 2, 3, 5, 7, 10, 641, 1u << 31, (uint64_t{1} << 63) + 1,
                                    ~uint64_t{0}, ~uint64_t{0} - 1};
  // The shift varies the bit length, and the final `| 1` keeps the divisor from being 0.
  for (int i = 0; i < 200; ++i) divisors.push_back(rng() >> (rng() % 64) | 1);
  for (uint64_t d : divisors) {
    DividerU64 div(d);
    // Around d the quotient and remainder change; for the largest divisor d + 1 wraps to 0, still
    // a valid input.
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, d - 1, d, d + 1, ~uint64_t{0}, rng(), rng() >> 20}) {
      ASSERT_EQ(div.divide(n), n / d) << n << " / " << d;
      ASSERT_EQ(div.divides(n), n % d == 0) << n << " / " << d;
    }
  }
}

}  // namespace
}  // namespace fulmex::columnar::column_values
