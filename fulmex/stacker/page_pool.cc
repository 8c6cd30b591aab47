#include "fulmex/stacker/page_pool.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "fulmex/common/panic.h"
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

PagePool::~PagePool() {
  for (std::uint8_t* page : free_) std::free(page);
}

std::uint8_t* PagePool::take() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      std::uint8_t* page = free_.back();
      free_.pop_back();
      return page;
    }
  }
  return allocate_zeroed_page();
}

void PagePool::give_back(std::uint8_t* page, std::size_t used) {
  if (page == nullptr) return;
  std::memset(page, 0, used < kPageSize ? used : kPageSize);
  {
    std::lock_guard lock(mu_);
    if (free_.size() < max_pages_) {
      free_.push_back(page);
      return;
    }
  }
  std::free(page);
}

std::size_t PagePool::kept_pages() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

PagePool::Scope::Scope(std::shared_ptr<PagePool> pool) : previous_(std::exchange(current_pool, std::move(pool))) {}

PagePool::Scope::~Scope() { current_pool = std::move(previous_); }

std::shared_ptr<PagePool> PagePool::current() { return current_pool; }

}  // namespace fulmex::stacker
