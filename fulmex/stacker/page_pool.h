// `PagePool`: arena pages kept for reuse by the segments one indexing
// worker builds one after the other.
//
// A fresh page costs the kernel a fault and a zero fill for each of its 256
// small pages the first time it is written, and a segment writes every page
// of its arenas; taking the pages of the previous segment back (cleared when
// taken again, so they still start zero-filled) saves all of that. Pages are
// cleared when taken, not when given back: the pages a worker gives back
// after its last segment are freed unread, and clearing them would only
// lengthen the commit that waits for that worker. The pool
// keeps at most `max_pages` pages and frees the rest, so it never holds
// more than the budget of the worker that owns it.
//
// Arenas find the pool through `PagePool::Scope`: while a scope lives on a
// thread, every `MemoryArena` created on that thread takes its pages from
// the pool and gives them back when it is dropped (on whatever thread).
// Without a scope arenas take fresh pages, as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace fulmex::stacker {

class PagePool {
 public:
  explicit PagePool(std::size_t max_pages) : max_pages_(max_pages) {}
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;
  ~PagePool();

  // A zero-filled page of kPageSize bytes: a kept one, or a fresh one
  // (`allocate_zeroed_page`, or `allocate_zeroed_bulk_page` for `take_bulk`).
  std::uint8_t* take();
  std::uint8_t* take_bulk();
  // Takes back a page of which only the first `used` bytes may be non-zero;
  // keeps the page (to be cleared when taken), or frees it when the pool is
  // full.
  void give_back(std::uint8_t* page, std::size_t used);

  std::size_t kept_pages() const;

  // Makes `pool` the pool of the arenas created on this thread until the
  // scope ends (then the previous one is back).
  class Scope {
   public:
    explicit Scope(std::shared_ptr<PagePool> pool);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    std::shared_ptr<PagePool> previous_;
  };
  // The pool of this thread's new arenas; null outside any scope.
  static std::shared_ptr<PagePool> current();

 private:
  // A kept page, or null when none is kept.
  std::uint8_t* take_kept();

  struct Kept {
    std::uint8_t* page = nullptr;
    std::size_t used = 0;  // the leading bytes that may be non-zero
  };

  const std::size_t max_pages_;
  mutable std::mutex mu_;
  std::vector<Kept> free_;  // guarded by mu_
};

// A fresh zero-filled page from the system allocator (stops the process
// when memory is exhausted).
std::uint8_t* allocate_zeroed_page();

// A fresh zero-filled page for an arena that has outgrown its first page.
// Such arenas are the large ones, read and written at random (hash table
// entries, the tails of thousands of byte lists): with 4 KiB system pages
// nearly every access is a TLB miss, each a page walk, and in a virtual
// machine a slow one. These pages come in pairs from 2 MiB-aligned
// mappings that the kernel is asked to back with huge pages (a hint: where
// it refuses, they are ordinary pages). Small arenas keep their one page
// from `allocate_zeroed_page`, as a huge page would make each of them cost
// 2 MiB of memory.
std::uint8_t* allocate_zeroed_bulk_page();

// Frees a page from either of the two above.
void free_page(std::uint8_t* page);

// Number of 2 MiB mappings holding bulk pages in use (for tests).
std::size_t bulk_mappings_in_use();

}  // namespace fulmex::stacker
