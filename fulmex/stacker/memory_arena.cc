/*
 * Supplies and returns the pages behind the arena's inline allocation. Page 0 exists from
 * construction; a request that passes the last page's limit reaches `add_page`, which raises that
 * limit or appends a page. Pages come from the pool current at construction, or from the page
 * allocators when there is none.
 */
#include "fulmex/stacker/memory_arena.h"

#include "fulmex/common/panic.h"
#include "fulmex/common/populating_allocator.h"

namespace fulmex::stacker {

MemoryArena::MemoryArena() : pool_(PagePool::current()) {
  pages_.reserve(16);
  pages_.push_back(Page{{new_page(), FreeDeleter{}}, 0, 0, kFirstPageLimit});
}

std::uint8_t* MemoryArena::new_page() { return pool_ ? pool_->take() : allocate_zeroed_page(); }
std::uint8_t* MemoryArena::new_bulk_page() { return pool_ ? pool_->take_bulk() : allocate_zeroed_bulk_page(); }

void MemoryArena::release_pages() noexcept {
  if (pool_) {
    // The used length tells the pool how much to zero before reuse, and `release` keeps `clear`
    // from freeing the page as well.
    for (Page& page : pages_) pool_->give_back(page.data.release(), page.len);
  }
  pages_.clear();
}

Addr MemoryArena::add_page(std::size_t len) {
  const std::size_t page_id = pages_.size();
  if (!(page_id < kMaxNumPages)) common::panic("assertion failed: page_id < 4096");
  if (len > kPageSize) common::panic("assertion failed: len <= PAGE_SIZE");
  // With 65,000 bytes used, a request for 3,000 passes the 65,536 limit but still lands in page 0,
  // at offset 65,000.
  if (Page& last = pages_.back(); last.limit < kPageSize && last.len + len <= kPageSize) {
    common::populate_for_write(last.data.get() + last.limit, kPageSize - last.limit);
    last.limit = kPageSize;
    const Addr addr = Addr::new_addr(last.id, static_cast<std::uint32_t>(last.len));
    last.len += len;
    return addr;
  }
  // An arena that outgrows its first page nearly always fills the next
  // ones: each is mapped in one call (populating_allocator.h).
  std::uint8_t* page = new_bulk_page();
  common::populate_for_write(page, kPageSize);
  pages_.push_back(Page{{page, FreeDeleter{}}, static_cast<std::uint32_t>(page_id), len});
  return Addr::new_addr(static_cast<std::uint32_t>(page_id), 0);
}

}  // namespace fulmex::stacker
