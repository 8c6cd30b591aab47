/*
 * Checks the text on both sides of the unit limits and the arithmetic that feeds it.
 */
#include "fulmex/stacker/byte_count.h"

#include <cstdint>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace fulmex::stacker {
namespace {

TEST(ByteCountTest, HumanReadableInPowersOfOneThousand) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // The unit is chosen before rounding, so 999,999 is divided by 1,000 and 999.999 prints as
  // 1000.00. The largest 64-bit count stays in PB, the last unit, with five digits before the
  // point.
  const Case cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {999, "999 B"},
      {1000, "1.00 KB"},
      {1500, "1.50 KB"},
      {1536, "1.54 KB"},
      {999'999, "1000.00 KB"},  // stays in KB until a full MB
      {1'000'000, "1.00 MB"},
      {2'500'000'000ULL, "2.50 GB"},
      {1'000'000'000'000ULL, "1.00 TB"},
      {1'000'000'000'000'000ULL, "1.00 PB"},
      {18'446'744'073'709'551'615ULL, "18446.74 PB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ByteCount(c.bytes).human_readable(), c.text) << c.bytes;
    EXPECT_EQ(ByteCount(c.bytes).debug(), c.text) << c.bytes;
  }
}

TEST(ByteCountTest, SumsAndPrints) {
  ByteCount total;
  // Both additions are needed to reach 1,000, where the text changes from B to KB.
  total += ByteCount(600);
  total = total + ByteCount(400);
  EXPECT_EQ(total.get_bytes(), 1000u);
  EXPECT_LT(ByteCount(1), ByteCount(2));
  std::ostringstream os;
  os << total;
  EXPECT_EQ(os.str(), "1.00 KB");
}

}  // namespace
}  // namespace fulmex::stacker
