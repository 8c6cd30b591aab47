// The allocator's global and per-arena statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "quaro_alloc/mallctl.h"

namespace quaro_alloc {

// The error number of a failing allocator control call.
struct AllocError {
  int errnum = 0;
};

// Eight (name, bytes) pairs in the order allocated, active, metadata,
// resident, mapped, retained, dirty, fragmentation. Names are static.
using AllocStats = std::vector<std::pair<std::string_view, uint64_t>>;

struct ArenaStats {
  uint64_t resident = 0;
  uint64_t mapped = 0;
  uint64_t retained = 0;
  bool operator==(const ArenaStats&) const = default;
};

// dirty = resident - active - metadata and fragmentation = active - allocated,
// each subtraction floored at 0.
uint64_t derive_dirty(uint64_t resident, uint64_t active, uint64_t metadata);
uint64_t derive_fragmentation(uint64_t active, uint64_t allocated);

// Refreshes the statistics snapshot and reads it. No value (nullopt) when no
// statistics-capable allocator is linked; the error number of the first
// failing read otherwise.
vorn::base::Result<std::optional<AllocStats>, AllocError> fetch_stats();
vorn::base::Result<std::optional<AllocStats>, AllocError> fetch_stats_with(MallctlFn fn);

// Resident, mapped and retained bytes of one arena from the current snapshot
// (call `fetch_stats` first for fresh figures); a failed read counts as 0.
ArenaStats fetch_arena_stats(uint64_t arena);
ArenaStats fetch_arena_stats_with(MallctlFn fn, uint64_t arena);

}  // namespace quaro_alloc
