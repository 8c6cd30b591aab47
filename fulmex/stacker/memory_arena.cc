#include "fulmex/stacker/memory_arena.h"

#include <sys/mman.h>

#include <cstdint>

#include "fulmex/common/panic.h"

namespace fulmex::stacker {
namespace {

// An arena that outgrows its first page nearly always fills the next ones,
// so their memory is mapped in one call rather than one fault per 4 KiB as
// the writes reach it. A hint: a kernel without it refuses, and the faults
// happen as before.
void populate(std::uint8_t* page) {
  constexpr std::uintptr_t kOsPage = 4096;
  const auto start = (reinterpret_cast<std::uintptr_t>(page) + kOsPage - 1) & ~(kOsPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(page) + kPageSize) & ~(kOsPage - 1);
#ifdef MADV_POPULATE_WRITE
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)start;
  (void)end;
#endif
}

}  // namespace

MemoryArena::MemoryArena() : pool_(PagePool::current()) {
  pages_.reserve(16);
  pages_.push_back(Page{{new_page(), FreeDeleter{}}, 0, 0});
}

std::uint8_t* MemoryArena::new_page() { return pool_ ? pool_->take() : allocate_zeroed_page(); }

void MemoryArena::release_pages() noexcept {
  if (pool_) {
    for (Page& page : pages_) pool_->give_back(page.data.release(), page.len);
  }
  pages_.clear();
}

Addr MemoryArena::add_page(std::size_t len) {
  const std::size_t page_id = pages_.size();
  if (!(page_id < kMaxNumPages)) common::panic("assertion failed: page_id < 4096");
  if (len > kPageSize) common::panic("assertion failed: len <= PAGE_SIZE");
  std::uint8_t* page = new_page();
  populate(page);
  pages_.push_back(Page{{page, FreeDeleter{}}, static_cast<std::uint32_t>(page_id), len});
  return Addr::new_addr(static_cast<std::uint32_t>(page_id), 0);
}

}  // namespace fulmex::stacker
