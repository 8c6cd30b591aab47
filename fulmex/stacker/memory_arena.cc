#include "fulmex/stacker/memory_arena.h"

#include "fulmex/common/panic.h"

namespace fulmex::stacker {

namespace {

// calloc rather than new[] + memset: large zeroed blocks come straight from
// fresh mappings, so untouched page tails cost no resident memory.
std::uint8_t* allocate_zeroed_page() {
  void* p = std::calloc(1, kPageSize);
  if (p == nullptr) common::panic("out of memory for an arena page");
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

MemoryArena::MemoryArena() {
  pages_.reserve(16);
  pages_.push_back(Page{{allocate_zeroed_page(), FreeDeleter{}}, 0, 0});
}

Addr MemoryArena::add_page(std::size_t len) {
  const std::size_t page_id = pages_.size();
  if (!(page_id < kMaxNumPages)) common::panic("assertion failed: page_id < 4096");
  if (len > kPageSize) common::panic("assertion failed: len <= PAGE_SIZE");
  pages_.push_back(Page{{allocate_zeroed_page(), FreeDeleter{}}, static_cast<std::uint32_t>(page_id), len});
  return Addr::new_addr(static_cast<std::uint32_t>(page_id), 0);
}

}  // namespace fulmex::stacker
