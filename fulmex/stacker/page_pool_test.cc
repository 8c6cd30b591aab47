#include "fulmex/stacker/page_pool.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "fulmex/stacker/memory_arena.h"

namespace fulmex::stacker {
namespace {

bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Fills `pages` pages of `arena` with non-zero bytes; gives the first byte
// of each page.
std::vector<const std::uint8_t*> dirty_pages(MemoryArena& arena, std::size_t pages) {
  std::vector<const std::uint8_t*> starts;
  for (std::size_t i = 0; i < pages; ++i) {
    const Addr a = arena.allocate_space(kPageSize - 100);  // leaves a tail the next page skips
    std::fill_n(arena.ptr_mut(a), kPageSize - 100, std::uint8_t{0xAB});
    starts.push_back(arena.ptr(a));
  }
  return starts;
}

TEST(PagePoolTest, ADroppedArenasPagesComeBackZeroFilledToTheNextArena) {
  auto pool = std::make_shared<PagePool>(8);
  PagePool::Scope scope(pool);
  std::vector<const std::uint8_t*> first;
  {
    MemoryArena arena;
    first = dirty_pages(arena, 3);  // page 0 plus two more
    EXPECT_EQ(arena.num_pages(), 3u);
  }
  EXPECT_EQ(pool->kept_pages(), 3u);
  MemoryArena again;
  EXPECT_EQ(pool->kept_pages(), 2u);
  EXPECT_EQ(again.allocate_space(1).raw(), 0u);     // page 0
  const Addr a = again.allocate_space(kPageSize);  // the whole of page 1
  const Addr b = again.allocate_space(kPageSize);  // page 2
  EXPECT_EQ(pool->kept_pages(), 0u);
  for (const Addr addr : {Addr::new_addr(0, 0), a, b}) {
    const std::uint8_t* p = again.ptr(addr);
    EXPECT_NE(std::find(first.begin(), first.end(), p), first.end()) << "page not reused";
    EXPECT_TRUE(all_zero(p, kPageSize)) << "a reused page must start zero-filled";
  }
  // The pool is empty now: the next page is a fresh one, zero-filled too.
  const Addr fresh = again.allocate_space(kPageSize);
  EXPECT_TRUE(all_zero(again.ptr(fresh), kPageSize));
}

TEST(PagePoolTest, KeepsNoMoreThanItsLimitAndArenasOutsideAScopeUseNone) {
  auto pool = std::make_shared<PagePool>(2);
  {
    PagePool::Scope scope(pool);
    MemoryArena arena;
    dirty_pages(arena, 5);
    {
      MemoryArena moved = std::move(arena);  // the pages go with the move, once
    }
    EXPECT_EQ(pool->kept_pages(), 2u);
  }
  EXPECT_EQ(PagePool::current(), nullptr);
  {
    MemoryArena outside;
    dirty_pages(outside, 3);
  }
  EXPECT_EQ(pool->kept_pages(), 2u);
}

TEST(PagePoolTest, ScopesNestAndBelongToTheirThread) {
  auto outer = std::make_shared<PagePool>(4);
  auto inner = std::make_shared<PagePool>(4);
  PagePool::Scope a(outer);
  {
    PagePool::Scope b(inner);
    EXPECT_EQ(PagePool::current(), inner);
    std::thread([] { EXPECT_EQ(PagePool::current(), nullptr); }).join();
    MemoryArena arena;
  }
  EXPECT_EQ(PagePool::current(), outer);
  EXPECT_EQ(inner->kept_pages(), 1u);
  EXPECT_EQ(outer->kept_pages(), 0u);
  // An arena dropped on another thread still returns to its own pool.
  auto arena = std::make_unique<MemoryArena>();
  std::thread([&] { arena.reset(); }).join();
  EXPECT_EQ(outer->kept_pages(), 1u);
}

// Pages past an arena's first come two to a 2 MiB mapping: a page given
// back while its twin is in use must read as zeros when handed out again,
// and the mapping must go once both are back, whichever is freed first.
TEST(PagePoolTest, BulkPagesComeBackZeroFilledAndTheirMappingGoesWithTheLastOne) {
  const std::size_t before = bulk_mappings_in_use();
  std::uint8_t* a = allocate_zeroed_bulk_page();
  std::uint8_t* b = allocate_zeroed_bulk_page();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % kPageSize, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % kPageSize, 0u);
  EXPECT_LE(bulk_mappings_in_use(), before + 1);
  for (std::uint8_t* p : {a, b}) {
    EXPECT_TRUE(all_zero(p, kPageSize));
    std::fill_n(p, kPageSize, std::uint8_t{0xCD});
  }
  free_page(a);
  std::uint8_t* again = allocate_zeroed_bulk_page();
  EXPECT_EQ(again, a) << "the emptied page is handed out next";
  EXPECT_TRUE(all_zero(again, kPageSize));
  EXPECT_TRUE(std::all_of(b, b + kPageSize, [](std::uint8_t v) { return v == 0xCD; })) << "the twin keeps its bytes";
  free_page(b);
  free_page(again);
  EXPECT_EQ(bulk_mappings_in_use(), before);

  // An arena takes bulk pages past its first; its pool takes both kinds back
  // and frees each the way it was allocated.
  {
    auto pool = std::make_shared<PagePool>(1);
    PagePool::Scope scope(pool);
    MemoryArena arena;
    dirty_pages(arena, 4);
    EXPECT_GT(bulk_mappings_in_use(), before);
  }
  EXPECT_EQ(bulk_mappings_in_use(), before);
}

}  // namespace
}  // namespace fulmex::stacker
