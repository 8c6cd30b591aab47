/*
 * Checks the checksum against fixed values, against zlib on random data, and against itself when
 * the input is fed in two parts.
 */
#include "fulmex/src/directory/crc32.h"

#include <zlib.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace fulmex::directory {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Crc32Test, KnownValues) {
  EXPECT_EQ(crc32_ieee(0, {}), 0u);
  // With no input the running value must come back as it was, not reset to 0.
  EXPECT_EQ(crc32_ieee(7, {}), 7u);
  EXPECT_EQ(crc32_ieee(0, bytes_of("abc")), 891568578u);
  EXPECT_EQ(crc32_ieee(0, bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee(0, std::vector<uint8_t>(64, 0)), 0x758D6336u);
}

// The folded path must agree with zlib for every length (around the 16- and
// 64-byte steps especially), alignment and starting value.
TEST(Crc32Test, AgreesWithZlibEverywhere) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(42);
  std::vector<uint8_t> data(5000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t offset : {0, 1, 3, 8, 15}) {
    // Lengths below 300 are all tried, which covers every remainder after the 16-byte steps;
    // longer ones are sampled 97 apart.
    for (size_t len = 0; len + offset <= data.size(); len += (len < 300 ? 1 : 97)) {
      const uint32_t start = static_cast<uint32_t>(rng());
      const std::span<const uint8_t> piece(data.data() + offset, len);
      const auto expected = static_cast<uint32_t>(
          len == 0 ? start : crc32_z(start, piece.data(), piece.size()));
      ASSERT_EQ(crc32_ieee(start, piece), expected) << "offset " << offset << " len " << len;
    }
  }
  // Split anywhere, the running value continues.
  const uint32_t whole = crc32_ieee(0, data);
  // 63, 64 and 65 straddle the length where folding starts; 0 leaves the first part empty and 4999
  // leaves one byte for the second.
  for (size_t cut : {0, 1, 63, 64, 65, 1000, 4999}) {
    const std::span<const uint8_t> all(data);
    EXPECT_EQ(crc32_ieee(crc32_ieee(0, all.first(cut)), all.subspan(cut)), whole) << cut;
  }
}

}  // namespace
}  // namespace fulmex::directory
