#include "fulmex/stacker/page_pool.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "fulmex/common/panic.h"
#include "fulmex/common/populating_allocator.h"
#include "fulmex/stacker/addr.h"

namespace fulmex::stacker {

namespace {
thread_local std::shared_ptr<PagePool> current_pool;
}  // namespace

// calloc rather than new[] + memset: large zeroed blocks come straight from
// fresh mappings, so untouched page tails cost no resident memory.
std::uint8_t* allocate_zeroed_page() {
  void* p = std::calloc(1, kPageSize);
  if (p == nullptr) common::panic("out of memory for an arena page");
  return static_cast<std::uint8_t*>(p);
}

namespace {

constexpr std::uintptr_t kHugePage = common::kHugePageBytes;
static_assert(2 * std::uintptr_t{kPageSize} == kHugePage, "bulk pages come two to a huge page");

// The 2 MiB mappings of bulk pages: for each, which of its two pages are
// handed out. A page given back while its twin is in use is emptied
// (MADV_DONTNEED reads back as zeros) and handed out next; the mapping is
// unmapped once neither is in use. Pages are taken and freed about once
// per MiB written, so one lock is no contention.
struct BulkMappings {
  std::mutex mu;
  std::unordered_map<std::uintptr_t, unsigned> in_use;  // base -> bit per page
  std::vector<std::uint8_t*> spare;                      // zero-filled, not in use
};

BulkMappings& bulk_mappings() {
  // Never destroyed: pages may be freed by static destructors after exit.
  static BulkMappings* m = new BulkMappings;
  return *m;
}

unsigned page_bit(std::uintptr_t page, std::uintptr_t base) { return page == base ? 1u : 2u; }

// A fresh mapping for two bulk pages, asked to be one huge page.
std::uint8_t* map_page_pair() {
  void* base = common::map_huge_aligned(kHugePage);
  if (base == nullptr) common::panic("out of memory for an arena page");
  return static_cast<std::uint8_t*>(base);
}

}  // namespace

std::uint8_t* allocate_zeroed_bulk_page() {
  BulkMappings& m = bulk_mappings();
  std::lock_guard lock(m.mu);
  if (!m.spare.empty()) {
    std::uint8_t* page = m.spare.back();
    m.spare.pop_back();
    const auto p = reinterpret_cast<std::uintptr_t>(page);
    const std::uintptr_t base = p & ~(kHugePage - 1);
    m.in_use[base] |= page_bit(p, base);
    return page;
  }
  std::uint8_t* base = map_page_pair();
  m.in_use.emplace(reinterpret_cast<std::uintptr_t>(base), 1u);
  m.spare.push_back(base + kPageSize);
  return base;
}

void free_page(std::uint8_t* page) {
  if (page == nullptr) return;
  const auto p = reinterpret_cast<std::uintptr_t>(page);
  const std::uintptr_t base = p & ~(kHugePage - 1);
  {
    BulkMappings& m = bulk_mappings();
    std::lock_guard lock(m.mu);
    const auto it = m.in_use.find(base);
    if (it != m.in_use.end()) {
      it->second &= ~page_bit(p, base);
      if (it->second == 0) {
        auto* twin = reinterpret_cast<std::uint8_t*>(p == base ? base + kPageSize : base);
        std::erase(m.spare, twin);
        m.in_use.erase(it);
        common::unmap_aligned(reinterpret_cast<void*>(base), kHugePage);
      } else {
        ::madvise(page, kPageSize, MADV_DONTNEED);
        m.spare.push_back(page);
      }
      return;
    }
  }
  // Not inside any bulk mapping: a page from allocate_zeroed_page.
  std::free(page);
}

std::size_t bulk_mappings_in_use() {
  BulkMappings& m = bulk_mappings();
  std::lock_guard lock(m.mu);
  return m.in_use.size();
}

PagePool::~PagePool() {
  for (const Kept& k : free_) free_page(k.page);
}

std::uint8_t* PagePool::take_kept() {
  Kept k;
  {
    std::lock_guard lock(mu_);
    if (free_.empty()) return nullptr;
    k = free_.back();
    free_.pop_back();
  }
  std::memset(k.page, 0, k.used);
  return k.page;
}

std::uint8_t* PagePool::take() {
  std::uint8_t* kept = take_kept();
  return kept != nullptr ? kept : allocate_zeroed_page();
}

std::uint8_t* PagePool::take_bulk() {
  std::uint8_t* kept = take_kept();
  return kept != nullptr ? kept : allocate_zeroed_bulk_page();
}

void PagePool::give_back(std::uint8_t* page, std::size_t used) {
  if (page == nullptr) return;
  {
    std::lock_guard lock(mu_);
    if (free_.size() < max_pages_) {
      free_.push_back(Kept{page, used < kPageSize ? used : kPageSize});
      return;
    }
  }
  free_page(page);
}

std::size_t PagePool::kept_pages() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

PagePool::Scope::Scope(std::shared_ptr<PagePool> pool) : previous_(std::exchange(current_pool, std::move(pool))) {}

PagePool::Scope::~Scope() { current_pool = std::move(previous_); }

std::shared_ptr<PagePool> PagePool::current() { return current_pool; }

}  // namespace fulmex::stacker
