#include "parquet/rle_hybrid.h"

#include <gtest/gtest.h>

namespace vorn::parquet {
namespace {

using V = std::vector<uint32_t>;

TEST(RleHybrid, RunsDecodeToTheirValues) {
  struct Case {
    std::string bytes;
    int width;
    size_t count;
    V want;
  } cases[] = {
      // The format's bit-packing example: 0..7 in 3 bits.
      {std::string("\x03\x88\xc6\xfa", 4), 3, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
      // A run of five 1s, then a bit-packed group of which only 3 are wanted.
      {std::string("\x0a\x01\x03\x05", 4), 1, 8, {1, 1, 1, 1, 1, 1, 0, 1}},
      // Width 0: every value is 0 and runs take no value bytes.
      {std::string("\x08", 1), 0, 4, {0, 0, 0, 0}},
      // A 2-byte run value at width 9, and a huge run cut to the count.
      {std::string("\x02\x05\x01\xfe\xff\x03\x07\x00", 8), 9, 3, {261, 7, 7}},
  };
  for (const Case& c : cases) {
    V out;
    auto st = decode_rle_hybrid(c.bytes, c.width, c.count, out);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(out, c.want);
  }
}

TEST(RleHybrid, MalformedRunsAreRefused) {
  struct Case {
    std::string bytes;
    int width;
    size_t count;
    std::string complaint;
  } cases[] = {
      {"", 1, 1, "1 of 1 values missing"},
      {std::string("\x05\xff", 2), 8, 16, "bit-packed run past the end"},
      {std::string("\x02", 1), 16, 1, "run value past the end"},
      {std::string("\x02\x04", 2), 2, 1, "run value 4 wider than 2 bits"},
      {std::string("\x02\x00", 2), 33, 1, "bit width 33 is above 32"},
  };
  for (const Case& c : cases) {
    V out;
    auto st = decode_rle_hybrid(c.bytes, c.width, c.count, out);
    ASSERT_FALSE(st.ok()) << c.complaint;
    EXPECT_NE(st.error().message().find(c.complaint), std::string::npos) << st.error().message();
  }
}

}  // namespace
}  // namespace vorn::parquet
