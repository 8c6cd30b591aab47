// `ArenaHashMap`: a `SharedArenaHashMap` that owns its `MemoryArena`.
// Same rules as the shared map (shared_arena_hashmap.h); one V per map.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "fulmex/stacker/memory_arena.h"
#include "fulmex/stacker/shared_arena_hashmap.h"

namespace fulmex::stacker {

// Forwards to a SharedArenaHashMap and hands it the map's own arena wherever entry bytes are read
// or written, so table and entries share one lifetime. The table finds a key's slot from its hash,
// and the entry behind the slot holds the key and its value in the arena. Callers that already
// have the hash can prefetch an entry first and then pass it back as a hint to the update.
class ArenaHashMap {
 public:
  using Entry = SharedArenaHashMap::Entry;

  // A table of the largest power of two not above `table_size` slots and a
  // new arena. `table_size` 0 stops the process ("assertion failed: n > 0").
  static ArenaHashMap with_capacity(std::size_t table_size) {
    return ArenaHashMap(SharedArenaHashMap::with_capacity(table_size));
  }

  std::size_t len() const { return map_.len(); }
  bool is_empty() const { return map_.is_empty(); }
  std::size_t capacity() const { return map_.capacity(); }
  // Table slots plus arena pages.
  std::size_t mem_usage() const { return map_.mem_usage() + arena_.mem_usage(); }

  template <typename V, typename F>
  V mutate_or_create(std::span<const std::uint8_t> key, F&& updater) {
    return map_.mutate_or_create<V>(key, arena_, std::forward<F>(updater));
  }
  // `hash` must be hash_of(key). With another value the search starts at a different slot, and a
  // stored key can be missed and entered twice.
  template <typename V, typename F>
  V mutate_or_create_hashed(std::span<const std::uint8_t> key, std::uint32_t hash, F&& updater) {
    return map_.mutate_or_create_hashed<V>(key, hash, arena_, std::forward<F>(updater));
  }
  // `create` returns the V for a new key. `update` gets a pointer to the stored value's bytes and
  // changes them in place.
  template <typename V, typename FCreate, typename FUpdate>
  void create_or_update_hashed(std::span<const std::uint8_t> key, std::uint32_t hash, FCreate&& create,
                               FUpdate&& update) {
    map_.create_or_update_hashed<V>(key, hash, arena_, std::forward<FCreate>(create), std::forward<FUpdate>(update));
  }
  // `hint` may be null or name another key's entry; the result and the moment of growth are the
  // same as without it.
  template <typename V, typename FCreate, typename FUpdate>
  void create_or_update_hinted(const std::uint8_t* hint, std::span<const std::uint8_t> key, std::uint32_t hash,
                               FCreate&& create, FUpdate&& update) {
    map_.create_or_update_hinted<V>(hint, key, hash, arena_, std::forward<FCreate>(create),
                                    std::forward<FUpdate>(update));
  }
  static std::uint32_t hash_of(std::span<const std::uint8_t> key) { return SharedArenaHashMap::hash_of(key); }
  void prefetch(std::uint32_t hash) const { map_.prefetch(hash); }
  // Null when the slot for `hash` is empty. `entry_len` covers the two length bytes, the key and
  // the value.
  const std::uint8_t* prefetch_entry(std::uint32_t hash, std::size_t entry_len) const {
    return map_.prefetch_entry(hash, arena_, entry_len);
  }
  template <typename V, typename F>
  V mutate_or_create(std::string_view key, F&& updater) {
    return map_.mutate_or_create<V>(key, arena_, std::forward<F>(updater));
  }
  template <typename V>
  std::optional<V> get(std::span<const std::uint8_t> key) const {
    return map_.get<V>(key, arena_);
  }
  template <typename V>
  std::optional<V> get(std::string_view key) const {
    return map_.get<V>(key, arena_);
  }
  template <typename Fn>
  void for_each(Fn&& fn) const {
    map_.for_each(arena_, std::forward<Fn>(fn));
  }
  // Spans point into the map's arena: valid while the map lives.
  std::vector<Entry> entries() const { return map_.entries(arena_); }

  MemoryArena& arena() { return arena_; }
  const MemoryArena& arena() const { return arena_; }

 private:
  // A fresh arena fits because a new table has no entries yet.
  explicit ArenaHashMap(SharedArenaHashMap map) : map_(std::move(map)) {}

  // Its slots refer to entries in arena_, so the two must be used as a pair.
  SharedArenaHashMap map_;
  MemoryArena arena_;
};

}  // namespace fulmex::stacker
