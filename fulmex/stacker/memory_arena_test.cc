#include "fulmex/stacker/memory_arena.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace fulmex::stacker {
namespace {

TEST(AddrTest, SplitsPageIdAndOffset) {
  const Addr a = Addr::new_addr(3, 17);
  EXPECT_EQ(a.raw(), (3u << 20) + 17);
  EXPECT_EQ(a.page_id(), 3u);
  EXPECT_EQ(a.page_local(), 17u);
  EXPECT_EQ(a.offset(5).page_local(), 22u);
  EXPECT_TRUE(Addr::null_pointer().is_null());
  EXPECT_EQ(Addr::null_pointer().raw(), 0xFFFFFFFFu);
  EXPECT_TRUE(Addr().is_null());
  EXPECT_FALSE(Addr::new_addr(0, 0).is_null());
}

TEST(MemoryArenaTest, AllocationsFillAPageThenStartTheNext) {
  MemoryArena arena;
  EXPECT_EQ(arena.num_pages(), 1u);
  EXPECT_EQ(arena.mem_usage(), std::size_t{1} << 20);

  EXPECT_EQ(arena.allocate_space(10).raw(), 0u);
  EXPECT_EQ(arena.allocate_space(6).raw(), 10u);
  // Exactly the rest of page 0 stays in page 0.
  EXPECT_EQ(arena.allocate_space(kPageSize - 16).raw(), 16u);
  EXPECT_EQ(arena.num_pages(), 1u);
  // One more byte starts page 1.
  const Addr next = arena.allocate_space(1);
  EXPECT_EQ(next.raw(), 1u << 20);
  EXPECT_EQ(arena.num_pages(), 2u);
  EXPECT_EQ(arena.mem_usage(), std::size_t{2} << 20);
}

TEST(MemoryArenaTest, SmallAllocationsFillTheFirstPageWholeBeforeTheNext) {
  // Page 0 is mapped in two steps; the step must not show in the addresses.
  MemoryArena arena;
  constexpr std::size_t kChunk = 3000;  // does not divide the first step
  std::size_t expected = 0;
  while (expected + kChunk <= kPageSize) {
    const Addr a = arena.allocate_space(kChunk);
    ASSERT_EQ(a.raw(), expected);
    EXPECT_EQ(arena.read<std::uint64_t>(a), 0u);  // zero-filled on both sides of the step
    arena.write_at<std::uint64_t>(a, expected + 1);
    expected += kChunk;
  }
  EXPECT_EQ(arena.num_pages(), 1u);
  EXPECT_EQ(arena.allocate_space(kChunk).raw(), 1u << 20);
  for (std::size_t at = 0; at + kChunk <= kPageSize; at += kChunk) {
    ASSERT_EQ(arena.read<std::uint64_t>(Addr::from_raw(static_cast<std::uint32_t>(at))), at + 1);
  }
}

TEST(MemoryArenaTest, RestOfAPageIsNeverHandedOutAfterAPageBreak) {
  MemoryArena arena;
  arena.allocate_space(kPageSize - 4);
  EXPECT_EQ(arena.allocate_space(8).raw(), 1u << 20);  // does not fit in page 0
  EXPECT_EQ(arena.allocate_space(2).raw(), (1u << 20) + 8);  // would fit in page 0
}

TEST(MemoryArenaTest, PagesStartZeroedAndKeepWhatIsWritten) {
  MemoryArena arena;
  const Addr a = arena.allocate_space(64);
  for (std::uint8_t b : arena.slice(a, 64)) ASSERT_EQ(b, 0);

  arena.write_at<std::uint32_t>(a.offset(1), 0xA1B2C3D4u);  // unaligned on purpose
  EXPECT_EQ(arena.read<std::uint32_t>(a.offset(1)), 0xA1B2C3D4u);
  const std::vector<std::uint8_t> bytes = {9, 8, 7};
  arena.write_bytes(a.offset(40), bytes);
  const auto back = arena.slice(a.offset(40), 3);
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()), bytes);

  // Data on an earlier page survives later pages being added.
  for (int i = 0; i < 3; ++i) arena.allocate_space(kPageSize);
  EXPECT_EQ(arena.read<std::uint32_t>(a.offset(1)), 0xA1B2C3D4u);
  const Addr late = arena.allocate_space(kPageSize);
  for (std::uint8_t b : arena.slice(late, kPageSize)) ASSERT_EQ(b, 0);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(MemoryArenaDeathTest, PageLimitStopsWithItsAssertion) {
  EXPECT_DEATH(
      {
        // 4,096 full pages are allowed; only a 4,097th page stops.
        MemoryArena arena;
        for (int i = 0; i < 4096; ++i) arena.allocate_space(kPageSize);
        if (arena.num_pages() == 4096) arena.allocate_space(1);
      },
      "assertion failed: page_id < 4096");
}
#endif

}  // namespace
}  // namespace fulmex::stacker
