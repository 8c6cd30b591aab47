/*
 * Checks the delta decoders against byte streams assembled by hand. The stream() helper supplies
 * the shared header, and the cases add the block bytes: min delta, one width byte per miniblock,
 * then packed bits. Good integer streams are compared by values and consumed length, malformed
 * ones by their exact message.
 */
#include "parquet/delta_encoding.h"

#include <gtest/gtest.h>

namespace vorn::parquet {
namespace {

// Block of 128 values in 4 miniblocks, `n` values, first value `first_zz`
// (zigzag), then the block's own bytes.
std::string stream(uint8_t n, uint8_t first_zz, std::string block) {
  // 0x80 0x01 is the varint for 128. The count and first value go out as single bytes, so both
  // must stay below 0x80 to be complete varints.
  return std::string("\x80\x01\x04", 3) + static_cast<char>(n) + static_cast<char>(first_zz) + block;
}

TEST(DeltaEncoding, BinaryPackedStreamsDecode) {
  // Literals carry an explicit length because they hold zero bytes. The second stream consumes 18
  // bytes: 5 of header, 5 of min delta and widths, and 8 for a full miniblock of 32 two-bit slots,
  // though only 7 are used.
  struct Case {
    std::string bytes;
    std::vector<int64_t> want;
    size_t consumed;
  } cases[] = {
      // 1..5: min delta 1, every miniblock of width 0.
      {stream(5, 2, std::string("\x02\x00\x00\x00\x00", 5)), {1, 2, 3, 4, 5}, 10},
      // 7,5,3,1,2,3,4,5: min delta -2, relative deltas 0,0,0,3,3,3,3 in 2 bits.
      {stream(8, 14, std::string("\x03\x02\x00\x00\x00", 5) + std::string("\xc0\x3f\x00\x00\x00\x00\x00\x00", 8)),
       {7, 5, 3, 1, 2, 3, 4, 5}, 18},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> out;
    size_t used = 0;
    auto st = decode_delta_binary_packed(c.bytes, c.want.size(), out, &used);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(used, c.consumed);
  }
}

TEST(DeltaEncoding, MalformedStreamsAreRefused) {
  struct Case {
    std::string bytes;
    size_t count;
    std::string complaint;
  } cases[] = {
      {stream(5, 2, std::string("\x02\x00\x00\x00\x00", 5)), 6, "stream of 5 values where 6 are expected"},
      {std::string("\x64\x04\x01\x02", 4), 1, "block of 100 values in 4 miniblocks"},
      {stream(8, 14, std::string("\x03\x02\x00\x00\x00\xc0", 6)), 8, "miniblock past the end"},
      {stream(8, 14, std::string("\x03\x41\x00\x00\x00", 5)), 8, "miniblock bit width 65"},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> out;
    size_t used = 0;
    auto st = decode_delta_binary_packed(c.bytes, c.count, out, &used);
    ASSERT_FALSE(st.ok()) << c.complaint;
    EXPECT_EQ(st.error().message(), "delta encoding: " + c.complaint);
  }
}

TEST(DeltaEncoding, ByteArraysShareTheirPrefixesWithinTheBudget) {
  // Values "ab", "abc", "ax": prefixes 0,2,1 and suffixes "ab","c","x".
  const std::string prefixes = stream(3, 0, std::string("\x01\x02\x00\x00\x00", 5) + std::string("\x03", 1) + std::string(7, '\0'));
  // Lengths 2,1,1: min delta -1 leaves relative deltas 0,1, packed low bit first as 0x02.
  const std::string lengths = stream(3, 4, std::string("\x01\x01\x00\x00\x00", 5) + std::string("\x02\x00\x00\x00", 4));
  const std::string bytes = prefixes + lengths + "abcx";
  std::vector<std::string> out;
  auto st = decode_delta_byte_array(bytes, 3, 1000, out);
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  EXPECT_EQ(out, (std::vector<std::string>{"ab", "abc", "ax"}));
  // The built strings total 2+3+2 = 7 bytes, one over this budget.
  EXPECT_FALSE(decode_delta_byte_array(bytes, 3, 6, out).ok());
}

}  // namespace
}  // namespace vorn::parquet
