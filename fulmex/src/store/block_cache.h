// `BlockCache`: the least-recently-used map from a block's start offset to
// its decompressed bytes, shared by every user of one store reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "fulmex/ownedbytes/owned_bytes.h"

namespace fulmex::store {

// Thread-safe; the mutex is held only for a lookup or an insertion.
class BlockCache {
 public:
  // Precondition: capacity > 0 (a reader without cache has no BlockCache).
  explicit BlockCache(size_t capacity) : capacity_(capacity) {}
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The block under `key`, made most recently used; nothing on a miss.
  std::optional<ownedbytes::OwnedBytes> get(uint64_t key);
  // Stores `block` under `key` as most recently used, replacing an entry of
  // the same key; a new key in a full cache evicts the least recently used.
  void put(uint64_t key, ownedbytes::OwnedBytes block);
  size_t len() const;

 private:
  using Entry = std::pair<uint64_t, ownedbytes::OwnedBytes>;

  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<uint64_t, std::list<Entry>::iterator> index_;
};

}  // namespace fulmex::store
