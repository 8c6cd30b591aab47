/*
 * Checks both string-returning overloads against one table that covers empty input, a zero byte
 * and bytes on either side of 0x80.
 */
#include "codec/hex.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::codec {
namespace {

TEST(HexLower, Table) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{0x00, 0xab, 0x10}, "00ab10"},
      {{0xff, 0x0f, 0xf0}, "ff0ff0"},
      {{0x7f, 0x80}, "7f80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_lower(std::span<const uint8_t>(c.bytes)), c.want);
    // Built from iterators, so a 0x00 byte stays content and does not end the string.
    const std::string as_string(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(hex_lower(std::string_view(as_string)), c.want);
  }
}

}  // namespace
}  // namespace vorn::codec
