// `SharedArenaHashMap`: byte-string keys to fixed-size values, both stored in
// a `MemoryArena` that the caller passes to every operation (several maps may
// share one arena).
//
// The table is open addressing with linear probing that starts one slot past
// the hash; a slot is 8 bytes (entry address, key hash). An entry in the arena
// is: key length (u16, little-endian), key bytes, value bytes, unaligned.
// The table is kept at most half full: an operation that may insert first
// doubles it (to at least 8 slots) when `len` x 2 >= slots. Growing re-files
// the slots by their stored hash and never touches the arena.
//
// Keys are cut to their first 65,535 bytes; two keys that agree on those are
// one key. The value type V must be trivially copyable, and one map must be
// used with one V throughout (the entries record no type).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fulmex/common/populating_allocator.h"
#include "fulmex/common/short_bytes.h"
#include "fulmex/stacker/addr.h"
#include "fulmex/stacker/memory_arena.h"
#include "fulmex/stacker/murmurhash2.h"

namespace fulmex::stacker {

inline constexpr std::size_t kMaxKeyLen = 65535;

inline std::span<const std::uint8_t> as_key(std::string_view key) {
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

class SharedArenaHashMap {
 public:
  // One occupied entry, as iteration yields it.
  struct Entry {
    std::span<const std::uint8_t> key;  // points into the arena
    Addr value_addr;                    // where the value's bytes start
  };

  // A table of the largest power of two not above `table_size` slots, all
  // empty. `table_size` 0 stops the process ("assertion failed: n > 0").
  static SharedArenaHashMap with_capacity(std::size_t table_size);

  std::size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  // Number of slots.
  std::size_t capacity() const { return table_.size(); }
  // Bytes of the table (the entries live in the arena and count there).
  std::size_t mem_usage() const { return table_.size() * sizeof(Slot); }

  // Finds or inserts `key` and stores `updater(old)`: `old` is nullopt for a
  // new key, else the stored value. Returns the stored value.
  template <typename V, typename F>
  V mutate_or_create(std::span<const std::uint8_t> key, MemoryArena& arena, F&& updater) {
    if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
    return mutate_or_create_hashed<V>(key, murmurhash2(key), arena, std::forward<F>(updater));
  }

  // The hash `mutate_or_create` uses for `key`: callers that know their next
  // keys ahead hash them early, `prefetch` their first slot, and hand the
  // hash to `mutate_or_create_hashed`.
  static std::uint32_t hash_of(std::span<const std::uint8_t> key) {
    return murmurhash2(key.size() > kMaxKeyLen ? key.first(kMaxKeyLen) : key);
  }
  // Asks the processor for the first slot a key of `hash` probes; a hint
  // only (a resize before the key is inserted just wastes it).
  void prefetch(std::uint32_t hash) const { __builtin_prefetch(&table_[(hash + 1) & mask_]); }
  // The step after `prefetch`, once that slot has had time to arrive: asks
  // for the entry the key would be compared with first (the first slot of
  // `hash` on its probe path), `entry_len` bytes of it, so the comparison
  // and the value update do not wait on the arena either. Returns that
  // entry (its key may still differ), or null. A hint only; the entry stays
  // readable as long as the arena.
  const std::uint8_t* prefetch_entry(std::uint32_t hash, const MemoryArena& arena, std::size_t entry_len) const {
    std::uint32_t bucket = hash;
    for (int probes = 0; probes < 4; ++probes) {
      bucket = (bucket + 1) & mask_;
      const Slot& slot = table_[bucket];
      if (slot.addr.is_null()) return nullptr;
      if (slot.hash == hash) {
        const std::uint8_t* p = arena.ptr(slot.addr);
        __builtin_prefetch(p, 1);
        __builtin_prefetch(p + entry_len - 1, 1);
        return p;
      }
    }
    return nullptr;
  }
  // The value bytes of an entry `prefetch_entry` returned, if its key is
  // `key_len` bytes long; else null.
  static const std::uint8_t* value_if_key_len(const std::uint8_t* entry, std::size_t key_len) {
    const std::size_t stored_len = static_cast<std::size_t>(entry[0]) | (static_cast<std::size_t>(entry[1]) << 8);
    return stored_len == key_len ? entry + 2 + key_len : nullptr;
  }

  // `mutate_or_create` with `hash` = `hash_of(key)` already computed.
  template <typename V, typename F>
  V mutate_or_create_hashed(std::span<const std::uint8_t> key, std::uint32_t hash, MemoryArena& arena,
                            F&& updater) {
    std::optional<V> stored;
    create_or_update_hashed<V>(
        key, hash, arena, [&] { return *(stored = updater(std::optional<V>())); },
        [&](std::uint8_t* value_bytes) {
          V old;
          std::memcpy(&old, value_bytes, sizeof(V));
          stored = updater(std::optional<V>(old));
          std::memcpy(value_bytes, &*stored, sizeof(V));
        });
    return *stored;
  }

  // `mutate_or_create_hashed` for values changed in place: a new key gets
  // `create()`; a known key's value is handed to `update` as its stored
  // bytes (sizeof(V) of them, unaligned) to change field by field. Copying
  // a whole value out, changing a few fields of the copy and copying it back
  // makes the processor wait on stores it cannot forward to the copy's wide
  // loads; the postings recorders run this once per token.
  template <typename V, typename FCreate, typename FUpdate>
  void create_or_update_hashed(std::span<const std::uint8_t> key, std::uint32_t hash, MemoryArena& arena,
                               FCreate&& create, FUpdate&& update) {
    static_assert(std::is_trivially_copyable_v<V>);
    if (len_ * 2 >= table_.size()) resize();
    if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
    std::uint32_t bucket = hash;
    while (true) {
      bucket = (bucket + 1) & mask_;
      Slot& slot = table_[bucket];
      if (slot.addr.is_null()) {
        const V value = create();
        insert_entry(slot, key, hash, &value, sizeof(V), arena);
        return;
      }
      if (slot.hash == hash) {
        std::uint8_t* p = arena.ptr_mut(slot.addr);
        if (key_matches(p, key)) {
          update(p + 2 + key.size());
          return;
        }
      }
    }
  }
  // The same, for a key whose entry the caller may hold already: `hint` is
  // what `prefetch_entry` gave for its hash (or null). When that entry holds
  // the key and no growth is due, the value is updated there without
  // walking the table again (entries never move); otherwise as above. The
  // table grows at the same calls either way.
  template <typename V, typename FCreate, typename FUpdate>
  void create_or_update_hinted(const std::uint8_t* hint, std::span<const std::uint8_t> key, std::uint32_t hash,
                               MemoryArena& arena, FCreate&& create, FUpdate&& update) {
    if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
    if (hint != nullptr && len_ * 2 < table_.size() && key_matches(hint, key)) {
      // The hint points into `arena`, which the caller holds mutable.
      update(const_cast<std::uint8_t*>(hint) + 2 + key.size());
      return;
    }
    create_or_update_hashed<V>(key, hash, arena, std::forward<FCreate>(create), std::forward<FUpdate>(update));
  }

  template <typename V, typename F>
  V mutate_or_create(std::string_view key, MemoryArena& arena, F&& updater) {
    return mutate_or_create<V>(as_key(key), arena, std::forward<F>(updater));
  }

  // The address of the value stored under `key` (cut like on insertion), or
  // nullopt. Valid as long as the arena.
  std::optional<Addr> get_value_addr(std::span<const std::uint8_t> key,
                                     const MemoryArena& arena) const;
  template <typename V>
  std::optional<V> get(std::span<const std::uint8_t> key, const MemoryArena& arena) const {
    static_assert(std::is_trivially_copyable_v<V>);
    const std::optional<Addr> addr = get_value_addr(key, arena);
    if (!addr) return std::nullopt;
    return arena.read<V>(*addr);
  }
  template <typename V>
  std::optional<V> get(std::string_view key, const MemoryArena& arena) const {
    return get<V>(as_key(key), arena);
  }

  // Every occupied slot in slot order (not key order: callers sort when they
  // need one). The spans point into `arena`.
  // The entries sit scattered over the arena, so each one read is a cache
  // miss; the entry a few occupied slots ahead is requested while this one
  // is handed out.
  template <typename Fn>
  void for_each(const MemoryArena& arena, Fn&& fn) const {
    constexpr std::size_t kAhead = 16;  // slots; the table is at most half full
    const std::size_t n = table_.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kAhead < n && !table_[i + kAhead].addr.is_null()) {
        __builtin_prefetch(arena.ptr(table_[i + kAhead].addr));
      }
      const Slot& slot = table_[i];
      if (slot.addr.is_null()) continue;
      fn(entry_at(slot.addr, arena));
    }
  }
  // The same as a list.
  std::vector<Entry> entries(const MemoryArena& arena) const;

  // Where entry `e` starts in the arena, and back: a caller may keep the
  // 4-byte address of an entry instead of the entry.
  static Addr entry_addr(const Entry& e) {
    return Addr::from_raw(e.value_addr.raw() - static_cast<std::uint32_t>(2 + e.key.size()));
  }
  static Entry entry_at(Addr addr, const MemoryArena& arena) {
    const std::uint8_t* p = arena.ptr(addr);
    const std::size_t key_len = static_cast<std::size_t>(p[0]) | (static_cast<std::size_t>(p[1]) << 8);
    return Entry{{p + 2, key_len}, addr.offset(static_cast<std::uint32_t>(2 + key_len))};
  }

 private:
  struct Slot {
    Addr addr;  // null when empty
    std::uint32_t hash = 0;
  };
  static_assert(sizeof(Slot) == 8);

  explicit SharedArenaHashMap(std::size_t slots) : table_(empty_table(slots)), mask_(static_cast<std::uint32_t>(slots - 1)) {}

  static bool key_matches(const std::uint8_t* entry, std::span<const std::uint8_t> key) {
    const std::size_t stored_len = static_cast<std::size_t>(entry[0]) | (static_cast<std::size_t>(entry[1]) << 8);
    return stored_len == key.size() && common::equal_short(entry + 2, key.data(), key.size());
  }
  void resize();
  // Files a new entry (`key`, then `value_len` bytes of value) in the empty `slot`.
  void insert_entry(Slot& slot, std::span<const std::uint8_t> key, std::uint32_t hash, const void* value,
                    std::size_t value_len, MemoryArena& arena) {
    const Addr addr = arena.allocate_space(2 + key.size() + value_len);
    std::uint8_t* p = arena.ptr_mut(addr);
    const auto key_len = static_cast<std::uint16_t>(key.size());
    p[0] = static_cast<std::uint8_t>(key_len);
    p[1] = static_cast<std::uint8_t>(key_len >> 8);
    if (!key.empty()) std::memcpy(p + 2, key.data(), key.size());
    std::memcpy(p + 2 + key.size(), value, value_len);
    slot = Slot{addr, hash};
    ++len_;
  }

  // Rebuilt whole on every doubling: mapped in one call (populating_allocator.h).
  // Slots made without a value are left as they are, for `empty_table` to
  // fill them all at once: a slot at a time, the fill was most of a doubling.
  struct SlotAllocator : common::PopulatingAllocator<Slot> {
    template <typename U>
    struct rebind {
      static_assert(std::is_same_v<U, Slot>);
      using other = SlotAllocator;
    };
    template <typename... Args>
    void construct(Slot* p, Args&&... args) {
      if constexpr (sizeof...(Args) > 0) ::new (static_cast<void*>(p)) Slot(std::forward<Args>(args)...);
    }
  };
  using Table = std::vector<Slot, SlotAllocator>;
  // A table of `slots` empty slots. Every byte of an empty slot is 0xFF: the
  // null address, and a hash no probe reads (probes stop at a null address).
  static Table empty_table(std::size_t slots) {
    static_assert(Addr::null_pointer().raw() == 0xFFFFFFFFu);
    Table t(slots);
    std::memset(static_cast<void*>(t.data()), 0xFF, slots * sizeof(Slot));
    return t;
  }
  Table table_;
  std::uint32_t mask_;
  std::size_t len_ = 0;
};

}  // namespace fulmex::stacker
