/*
 * Pairs a recency list with a hash map of iterators into it under one mutex, so no operation scans
 * the list.
 */
#include "fulmex/src/store/block_cache.h"

namespace fulmex::store {

std::optional<ownedbytes::OwnedBytes> BlockCache::get(uint64_t key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // Relinks the node in place, so the iterator held in index_ stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void BlockCache::put(uint64_t key, ownedbytes::OwnedBytes block) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    it->second->second = std::move(block);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  if (lru_.size() == capacity_) {
    // The key must be read before pop_back destroys its node.
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(key, std::move(block));
  index_.emplace(key, lru_.begin());
}

size_t BlockCache::len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lru_.size();
}

}  // namespace fulmex::store
