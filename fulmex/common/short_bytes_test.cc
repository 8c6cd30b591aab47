#include "fulmex/common/short_bytes.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace fulmex::common {
namespace {

// Every length from 0 to 40 crosses each switch of the fast paths (3/4,
// 7/8, 16/17); guard bytes around the destination catch a write outside it,
// and a difference at each single position must be seen by the compare.
TEST(ShortBytesTest, CopiesAndComparesEveryLengthAroundTheirBoundaries) {
  constexpr std::size_t kGuard = 16;
  for (std::size_t n = 0; n <= 40; ++n) {
    std::vector<std::uint8_t> src(n);
    for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<std::uint8_t>(1 + i * 37);
    std::vector<std::uint8_t> dst(n + 2 * kGuard, 0xEE);
    copy_short(dst.data() + kGuard, src.data(), n);
    for (std::size_t i = 0; i < kGuard; ++i) {
      ASSERT_EQ(dst[i], 0xEE) << "n=" << n;
      ASSERT_EQ(dst[kGuard + n + i], 0xEE) << "n=" << n;
    }
    ASSERT_EQ(std::vector<std::uint8_t>(dst.begin() + kGuard, dst.begin() + kGuard + n), src) << "n=" << n;
    EXPECT_TRUE(equal_short(dst.data() + kGuard, src.data(), n)) << "n=" << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::uint8_t> other = src;
      other[i] ^= 0x01;
      EXPECT_FALSE(equal_short(other.data(), src.data(), n)) << "n=" << n << " differing at " << i;
    }
  }
}

}  // namespace
}  // namespace fulmex::common
