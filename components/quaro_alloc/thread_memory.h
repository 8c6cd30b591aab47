// Per-thread allocation counters of the threads started through the thread
// wrapper, and the (here always empty) map of threads' exclusive arenas.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "quaro_alloc/prof_error.h"

namespace quaro_alloc {

// Registers the calling thread's counters under its 64-bit thread id; a
// second call on the same thread keeps the first entry.
void add_thread_memory_accessor();

// Removes the calling thread's entry; nothing when it has none. Must run
// before the thread ends: the entry points into the thread's own state.
void remove_thread_memory_accessor();

// Always succeeds and changes nothing: no thread owns an arena here.
vorn::base::Result<void, ProfError> thread_allocate_exclusive_arena();

// One registered thread as `for_each_thread_memory` shows it. A counter is
// absent (nullopt) when the allocator did not give its address.
struct ThreadMemorySample {
  uint64_t thread_id;
  const std::string& thread_name;
  std::optional<uint64_t> allocated;
  std::optional<uint64_t> deallocated;
};

// Calls `fn` for every registered thread under the map's lock, reading each
// counter atomically (the counters are written by their own threads). `fn`
// must not register or remove threads.
void for_each_thread_memory(const std::function<void(const ThreadMemorySample&)>& fn);

// Calls `fn(thread_name, arena_index)` for every entry of the arena map
// under its lock.
void for_each_thread_arena(const std::function<void(const std::string&, uint64_t)>& fn);

}  // namespace quaro_alloc
