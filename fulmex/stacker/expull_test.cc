#include "fulmex/stacker/expull.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/stacker/arena_hashmap.h"

namespace fulmex::stacker {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

std::vector<std::uint8_t> read_all(const ExpUnrolledLinkedList& list, const MemoryArena& arena) {
  std::vector<std::uint8_t> out;
  list.read_to_end(arena, out);
  return out;
}

TEST(ExpUnrolledLinkedListTest, EmptyListReadsNothing) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  EXPECT_TRUE(list.head.is_null());
  EXPECT_TRUE(list.tail.is_null());
  EXPECT_EQ(list.num_blocks, 2u);
  EXPECT_TRUE(read_all(list, arena).empty());
  ExpUnrolledLinkedListWriter(list, arena).extend_from_slice({});
  EXPECT_TRUE(list.head.is_null());
}

TEST(ExpUnrolledLinkedListTest, NinthByteStartsASixteenByteBlockLinkedFromTheFirst) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  ExpUnrolledLinkedListWriter writer(list, arena);
  const auto data = pattern(9, 1);
  writer.extend_from_slice(std::span(data).first(8));
  EXPECT_EQ(list.num_blocks, 3u);
  EXPECT_EQ(list.remaining_cap, 0);
  EXPECT_EQ(list.head.raw(), 0u);
  EXPECT_EQ(list.tail.raw(), 8u);  // on the first block's next-block field
  writer.extend_from_slice(std::span(data).subspan(8));
  EXPECT_EQ(list.num_blocks, 4u);
  EXPECT_EQ(list.remaining_cap, 15);
  // Block 3 is 8 data bytes + 4 link bytes; block 4 follows at 12.
  EXPECT_EQ(arena.read<std::uint32_t>(Addr::from_raw(8)), 12u);
  EXPECT_EQ(list.tail.raw(), 13u);
  EXPECT_EQ(read_all(list, arena), data);
}

TEST(ExpUnrolledLinkedListTest, TwentyFourBytesFillExactlyTwoBlocks) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  const auto data = pattern(24, 3);
  ExpUnrolledLinkedListWriter(list, arena).extend_from_slice(data);
  EXPECT_EQ(list.num_blocks, 4u);
  EXPECT_EQ(list.remaining_cap, 0);
  EXPECT_EQ(read_all(list, arena), data);
}

TEST(ExpUnrolledLinkedListTest, ReadsBackAcrossGrowthToFullSizeBlocks) {
  // Past 2^15 bytes per block, over several pages, with two lists
  // interleaving their blocks in one arena and writes of uneven sizes.
  MemoryArena arena;
  ExpUnrolledLinkedList a;
  ExpUnrolledLinkedList b;
  std::vector<std::uint8_t> want_a;
  std::vector<std::uint8_t> want_b;
  const std::size_t chunks[] = {1, 3, 8, 13, 100, 1000, 4095, 32768, 32769, 70000};
  for (int round = 0; round < 12; ++round) {
    for (std::size_t n : chunks) {
      const auto da = pattern(n, static_cast<std::uint8_t>(round));
      const auto db = pattern(n / 2 + 1, static_cast<std::uint8_t>(round + 100));
      ExpUnrolledLinkedListWriter(a, arena).extend_from_slice(da);
      ExpUnrolledLinkedListWriter(b, arena).extend_from_slice(db);
      want_a.insert(want_a.end(), da.begin(), da.end());
      want_b.insert(want_b.end(), db.begin(), db.end());
    }
  }
  EXPECT_GT(a.num_blocks, 20u);
  EXPECT_GT(arena.num_pages(), 2u);
  EXPECT_EQ(read_all(a, arena), want_a);
  EXPECT_EQ(read_all(b, arena), want_b);
}

// bytes() reads a list held in its first block in place and copies a longer
// one: both give what read_to_end gives, on each side of the first block's
// end, and the scratch buffer's old contents never show through.
TEST(ExpUnrolledLinkedListTest, BytesInPlaceOrCopiedEqualReadToEnd) {
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 23u, 24u, 25u, 100u}) {
    MemoryArena arena;
    ExpUnrolledLinkedList list;
    const auto data = pattern(n, static_cast<std::uint8_t>(n));
    ExpUnrolledLinkedListWriter(list, arena).extend_from_slice(data);
    std::vector<std::uint8_t> scratch(40, 0xEE);
    const std::span<const std::uint8_t> got = list.bytes(arena, scratch);
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), read_all(list, arena)) << n;
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), data) << n;
    // In place exactly while the bytes fit the 8-byte first block.
    EXPECT_EQ(n > 0 && n <= 8, n > 0 && got.data() == arena.ptr(list.head)) << n;
  }
}

TEST(ExpUnrolledLinkedListTest, VIntsUseTheEngineStopBitCode) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  ExpUnrolledLinkedListWriter writer(list, arena);
  writer.write_u32_vint(5);
  writer.write_u32_vint(300);
  EXPECT_EQ(read_all(list, arena), (std::vector<std::uint8_t>{0x85, 0x2C, 0x82}));
}

// VInts of every length, written through the writer and in place on an
// unaligned stored record, must give the bytes of the engine's encoder: the
// short-copy path stores 8 bytes when the block has room for them and byte
// by byte when it has fewer, so the sequence is long enough to meet each
// block end at every remaining room from 0 to 7.
TEST(ExpUnrolledLinkedListTest, VIntsOfEveryLengthMatchTheEncoderAcrossBlockEnds) {
  const std::uint32_t edges[] = {0,        1,          127,        128,        16383,     16384,
                                 2097151,  2097152,    268435455,  268435456,  0xFFFFFFFFu};
  std::vector<std::uint8_t> want;
  MemoryArena arena;
  MemoryArena in_place_arena;
  ExpUnrolledLinkedList list;
  ExpUnrolledLinkedListWriter writer(list, arena);
  alignas(8) std::uint8_t stored[1 + sizeof(ExpUnrolledLinkedList)];
  const ExpUnrolledLinkedList empty;
  std::memcpy(stored + 1, &empty, sizeof(empty));
  for (std::size_t i = 0; i < 20000; ++i) {
    // Lengths in a sequence that is not a multiple of any block length.
    const std::uint32_t v = edges[(i * 7 + i / 13) % std::size(edges)];
    std::uint8_t buf[common::VInt::kMaxLen];
    const std::size_t n = common::VInt::serialize_into(v, buf);
    want.insert(want.end(), buf, buf + n);
    writer.write_u32_vint(v);
    append_u32_vint_at(stored + 1, v, in_place_arena);
  }
  EXPECT_EQ(read_all(list, arena), want);
  ExpUnrolledLinkedList in_place;
  std::memcpy(&in_place, stored + 1, sizeof(in_place));
  EXPECT_EQ(read_all(in_place, in_place_arena), want);
  EXPECT_EQ(in_place.num_blocks, list.num_blocks);
  EXPECT_EQ(in_place.remaining_cap, list.remaining_cap);
  EXPECT_EQ(in_place.tail.raw(), list.tail.raw());
}

TEST(ExpUnrolledLinkedListTest, ListsLiveAsArenaMapValues) {
  ArenaHashMap map = ArenaHashMap::with_capacity(8);
  const std::string terms[] = {"a", "b", "a", "c", "a"};
  for (std::size_t doc = 0; doc < 5; ++doc) {
    map.mutate_or_create<ExpUnrolledLinkedList>(terms[doc], [&](std::optional<ExpUnrolledLinkedList> old) {
      ExpUnrolledLinkedList list = old.value_or(ExpUnrolledLinkedList{});
      ExpUnrolledLinkedListWriter(list, map.arena()).write_u32_vint(static_cast<std::uint32_t>(doc));
      return list;
    });
  }
  const auto list = map.get<ExpUnrolledLinkedList>("a");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(read_all(*list, map.arena()), (std::vector<std::uint8_t>{0x80, 0x82, 0x84}));
}

}  // namespace
}  // namespace fulmex::stacker
