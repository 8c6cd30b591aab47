#include "fulmex/stacker/shared_arena_hashmap.h"

#include <algorithm>
#include <bit>

#include "fulmex/common/panic.h"

namespace fulmex::stacker {

SharedArenaHashMap SharedArenaHashMap::with_capacity(std::size_t table_size) {
  if (!(table_size > 0)) common::panic("assertion failed: n > 0");
  // Slot numbers are 32-bit; no memory budget comes near 2^31 slots.
  table_size = std::min<std::size_t>(table_size, std::size_t{1} << 31);
  return SharedArenaHashMap(std::bit_floor(table_size));
}

void SharedArenaHashMap::resize() {
  const std::size_t new_len = std::max<std::size_t>(8, table_.size() * 2);
  Table old = std::exchange(table_, empty_table(new_len));
  mask_ = static_cast<std::uint32_t>(new_len - 1);
  for (const Slot& slot : old) {
    if (slot.addr.is_null()) continue;
    std::uint32_t bucket = slot.hash;
    while (true) {
      bucket = (bucket + 1) & mask_;
      if (table_[bucket].addr.is_null()) {
        table_[bucket] = slot;
        break;
      }
    }
  }
}

std::optional<Addr> SharedArenaHashMap::get_value_addr(std::span<const std::uint8_t> key,
                                                       const MemoryArena& arena) const {
  if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
  const std::uint32_t hash = murmurhash2(key);
  std::uint32_t bucket = hash;
  // A one-slot table can be full; every larger one always has an empty slot,
  // but the bound costs nothing and rules out an endless probe.
  for (std::size_t probes = 0; probes < table_.size(); ++probes) {
    bucket = (bucket + 1) & mask_;
    const Slot& slot = table_[bucket];
    if (slot.addr.is_null()) return std::nullopt;
    if (slot.hash == hash && key_matches(arena.ptr(slot.addr), key)) {
      return slot.addr.offset(static_cast<std::uint32_t>(2 + key.size()));
    }
  }
  return std::nullopt;
}

std::vector<SharedArenaHashMap::Entry> SharedArenaHashMap::entries(const MemoryArena& arena) const {
  std::vector<Entry> out;
  out.reserve(len_);
  for_each(arena, [&](const Entry& e) { out.push_back(e); });
  return out;
}

}  // namespace fulmex::stacker
