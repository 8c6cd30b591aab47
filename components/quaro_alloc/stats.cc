/*
 * Fetches allocator statistics through a control call and derives two figures from them.
 * fetch_stats_with first writes "epoch" to refresh the snapshot, then reads the counters and stops
 * at the first error. fetch_arena_stats_with reads the current snapshot without refreshing it and
 * turns failures into zeros. The variants without a function argument pass in the linked control
 * call, which may be null.
 */
#include "quaro_alloc/stats.h"

#include <string>

namespace quaro_alloc {

// Each step is floored separately because unsigned subtraction would wrap: (45, 40, 10) gives 5
// and then 0, not a huge number.
uint64_t derive_dirty(uint64_t resident, uint64_t active, uint64_t metadata) {
  uint64_t a = resident > active ? resident - active : 0;
  return a > metadata ? a - metadata : 0;
}

uint64_t derive_fragmentation(uint64_t active, uint64_t allocated) {
  return active > allocated ? active - allocated : 0;
}

vorn::base::Result<std::optional<AllocStats>, AllocError> fetch_stats() {
  return fetch_stats_with(linked_mallctl());
}

vorn::base::Result<std::optional<AllocStats>, AllocError> fetch_stats_with(MallctlFn fn) {
  if (fn == nullptr) return std::optional<AllocStats>();
  // "stats.*" reads come from a snapshot that only this write refreshes.
  uint64_t epoch = 1;
  size_t len = sizeof epoch;
  // The same variable supplies the new value and receives the old one; only the return code is
  // used.
  if (int rc = fn("epoch", &epoch, &len, &epoch, sizeof epoch); rc != 0) return AllocError{rc};

  // The order is tied to the v[0] to v[5] labels in the result, so both must change together.
  static constexpr const char* kNames[] = {"stats.allocated", "stats.active", "stats.metadata",
                                           "stats.resident",  "stats.mapped", "stats.retained"};
  size_t v[6];
  for (int i = 0; i < 6; ++i) {
    if (int rc = mallctl_read(fn, kNames[i], v[i]); rc != 0) return AllocError{rc};
  }
  size_t resident, active, metadata, allocated;
  // The inputs of the derived figures are read anew, so a refresh by another thread in between can
  // make them differ from the values in `v`.
  if (int rc = mallctl_read(fn, "stats.resident", resident); rc != 0) return AllocError{rc};
  if (int rc = mallctl_read(fn, "stats.active", active); rc != 0) return AllocError{rc};
  if (int rc = mallctl_read(fn, "stats.metadata", metadata); rc != 0) return AllocError{rc};
  uint64_t dirty = derive_dirty(resident, active, metadata);
  if (int rc = mallctl_read(fn, "stats.active", active); rc != 0) return AllocError{rc};
  if (int rc = mallctl_read(fn, "stats.allocated", allocated); rc != 0) return AllocError{rc};
  uint64_t fragmentation = derive_fragmentation(active, allocated);

  return std::optional<AllocStats>(AllocStats{
      {"allocated", v[0]}, {"active", v[1]}, {"metadata", v[2]}, {"resident", v[3]},
      {"mapped", v[4]},    {"retained", v[5]}, {"dirty", dirty}, {"fragmentation", fragmentation}});
}

ArenaStats fetch_arena_stats(uint64_t arena) { return fetch_arena_stats_with(linked_mallctl(), arena); }

ArenaStats fetch_arena_stats_with(MallctlFn fn, uint64_t arena) {
  std::string prefix = "stats.arenas." + std::to_string(arena);
  // A null `fn` needs no check of its own: mallctl_read answers ENOENT, which becomes 0 here like
  // any other failure.
  auto read = [&](const char* suffix) -> uint64_t {
    std::string name = prefix + suffix;  // c_str() is NUL-terminated
    size_t v = 0;
    return mallctl_read(fn, name.c_str(), v) == 0 ? v : 0;
  };
  return {read(".resident"), read(".mapped"), read(".retained")};
}

}  // namespace quaro_alloc
