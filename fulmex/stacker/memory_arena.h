// `MemoryArena`: paged memory for the indexing buffers.
//
// Space is handed out from 1 MiB zero-filled pages and addressed by 32-bit
// `Addr`s. An allocation never crosses a page: when the last page lacks room a
// new page is started and the rest of the old one stays unused. Nothing is
// freed before the whole arena is. Pages never move, so the views and
// pointers below stay valid for as long as the arena lives.
//
// One arena belongs to one thread; nothing here is synchronised. An arena
// created under a `PagePool::Scope` takes its pages from that pool and gives
// them back when dropped (page_pool.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "fulmex/stacker/addr.h"
#include "fulmex/stacker/page_pool.h"

namespace fulmex::stacker {

class MemoryArena {
 public:
  // An arena with one empty page, page 0.
  MemoryArena();
  MemoryArena(const MemoryArena&) = delete;
  MemoryArena& operator=(const MemoryArena&) = delete;
  MemoryArena(MemoryArena&& other) noexcept
      : pages_(std::exchange(other.pages_, {})), pool_(std::move(other.pool_)) {}
  MemoryArena& operator=(MemoryArena&& other) noexcept {
    if (this != &other) {
      release_pages();
      pages_ = std::exchange(other.pages_, {});
      pool_ = std::move(other.pool_);
    }
    return *this;
  }
  ~MemoryArena() { release_pages(); }

  // Reserves `len` bytes (at most one page) and returns the address of the
  // first. Stops the process with "assertion failed: page_id < 4096" when a
  // page would be needed beyond the 4,096th.
  Addr allocate_space(std::size_t len) {
    Page& last = pages_.back();
    if (last.len + len <= last.limit) {
      const Addr addr = Addr::new_addr(last.id, static_cast<std::uint32_t>(last.len));
      last.len += len;
      return addr;
    }
    return add_page(len);
  }

  // Bytes held: whole pages, used or not.
  std::size_t mem_usage() const { return pages_.size() * std::size_t{kPageSize}; }
  std::size_t num_pages() const { return pages_.size(); }

  // Raw access to the byte at `addr`. Requires an address this arena handed
  // out (or one inside such an allocation); the pointer reaches to the end
  // of that allocation only.
  std::uint8_t* ptr_mut(Addr addr) { return pages_[addr.page_id()].data.get() + addr.page_local(); }
  const std::uint8_t* ptr(Addr addr) const {
    return pages_[addr.page_id()].data.get() + addr.page_local();
  }

  // `len` bytes at `addr`, inside one allocation.
  std::span<std::uint8_t> slice_mut(Addr addr, std::size_t len) { return {ptr_mut(addr), len}; }
  std::span<const std::uint8_t> slice(Addr addr, std::size_t len) const { return {ptr(addr), len}; }

  // Copies `bytes` to `addr`, inside one allocation.
  void write_bytes(Addr addr, std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(ptr_mut(addr), bytes.data(), bytes.size());
  }

  // Unaligned typed access: the bytes of a trivially copyable value.
  template <typename T>
  void write_at(Addr addr, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(ptr_mut(addr), &value, sizeof(T));
  }
  template <typename T>
  T read(Addr addr) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, ptr(addr), sizeof(T));
    return value;
  }

 private:
  struct FreeDeleter {
    void operator()(std::uint8_t* p) const { free_page(p); }
  };
  struct Page {
    std::unique_ptr<std::uint8_t[], FreeDeleter> data;
    std::uint32_t id = 0;
    std::size_t len = 0;
    // Allocations end at or below `limit` on the fast path. Page 0 starts
    // with `kFirstPageLimit`: most arenas stay within it (the untouched rest
    // of the page costs no memory). An allocation that would pass it maps
    // the rest of the page in one call, instead of faulting its small pages
    // in one by one (populating_allocator.h), and the limit becomes the
    // page's end. Every later page is mapped whole when it is added.
    std::size_t limit = kPageSize;
  };
  static constexpr std::size_t kFirstPageLimit = std::size_t{64} << 10;

  // Hands out `len` bytes that would pass the last page's limit: from the
  // rest of that page, mapped whole now, when they fit in it; otherwise
  // from a fresh page, appended with them handed out.
  Addr add_page(std::size_t len);
  // A zero-filled page, from the pool when there is one: the first page of
  // the arena, and every page after it (page_pool.h).
  std::uint8_t* new_page();
  std::uint8_t* new_bulk_page();
  // Hands every page to the pool (or frees it); the arena is empty after.
  void release_pages() noexcept;

  std::vector<Page> pages_;
  std::shared_ptr<PagePool> pool_;
};

}  // namespace fulmex::stacker
