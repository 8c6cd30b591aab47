/*
 * Fills one list with 2060 stamped chunks of 1 MiB, then reads it back and samples it to show that
 * the block count and links hold past 16 bits.
 */
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/stacker/expull.h"

namespace fulmex::stacker {
namespace {

// About 2.15 GB in one list: more blocks than a 16-bit counter holds.
TEST(ExpUnrolledLinkedListLongTest, MoreThan65535BlocksReadBack) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  ExpUnrolledLinkedListWriter writer(list, arena);
  std::vector<std::uint8_t> chunk(1 << 20);
  std::iota(chunk.begin(), chunk.end(), std::uint8_t{0});
  const std::size_t chunks = 2060;  // 2060 MiB > 65,536 blocks of 32 KiB
  for (std::size_t i = 0; i < chunks; ++i) {
    // The rest of each chunk is the same repeating 0 to 255, so without this stamp a misplaced
    // chunk would go unnoticed.
    chunk[0] = static_cast<std::uint8_t>(i);
    writer.extend_from_slice(chunk);
  }
  EXPECT_GT(list.num_blocks, 65536u);
  std::vector<std::uint8_t> out;
  out.reserve(chunks << 20);
  list.read_to_end(arena, out);
  ASSERT_EQ(out.size(), chunks << 20);
  for (std::size_t i = 0; i < chunks; i += 97) {
    ASSERT_EQ(out[i << 20], static_cast<std::uint8_t>(i));
    // 12345 is 48 * 256 + 57, so the pattern holds 57 here.
    ASSERT_EQ(out[(i << 20) + 12345], static_cast<std::uint8_t>(12345));
  }
  ASSERT_EQ(out.back(), 0xFF);
}

}  // namespace
}  // namespace fulmex::stacker
