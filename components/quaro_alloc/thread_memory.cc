/*
 * Keeps a process-wide registry of threads and the addresses of their allocation counters. A
 * thread registers itself, other threads can then sample its counters through
 * for_each_thread_memory, and it removes itself before ending. One mutex guards the registry in
 * all three steps, so removal waits for a running walk and no counter is read after its thread has
 * unregistered.
 */
#include "quaro_alloc/thread_memory.h"

#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "quaro_alloc/mallctl.h"
#include "thread_runtime/thread_runtime.h"

namespace quaro_alloc {
namespace {

struct MemoryStatsAccessor {
  std::string thread_name;
  const uint64_t* allocated = nullptr;
  const uint64_t* deallocated = nullptr;
};

struct ThreadMemoryMap {
  std::mutex mu;
  std::unordered_map<uint64_t, MemoryStatsAccessor> map;
};

struct ThreadArenaMap {
  std::mutex mu;
  std::vector<std::pair<std::string, uint64_t>> entries;
};

// Never destroyed: wrapped threads may still unregister during exit.
ThreadMemoryMap& memory_map() {
  static auto* m = new ThreadMemoryMap();
  return *m;
}

ThreadArenaMap& arena_map() {
  static auto* m = new ThreadArenaMap();
  return *m;
}

// The value read is itself a pointer, to a counter of the calling thread. Null stands for a failed
// read or no linked allocator.
const uint64_t* read_counter_address(const char* name) {
  uint64_t* p = nullptr;
  return mallctl_read(linked_mallctl(), name, p) == 0 ? p : nullptr;
}

}  // namespace

void add_thread_memory_accessor() {
  auto& m = memory_map();
  std::lock_guard lock(m.mu);
  uint64_t id = thread_runtime::current_thread_id();
  if (m.map.contains(id)) return;
  MemoryStatsAccessor acc;
  // These names resolve for the thread that asks, so registration has to run on the thread being
  // registered.
  acc.allocated = read_counter_address("thread.allocatedp");
  acc.deallocated = read_counter_address("thread.deallocatedp");
  auto name = thread_runtime::current_thread_name();
  if (name) {
    acc.thread_name = std::string(*name);
  } else {
    acc.thread_name = thread_runtime::is_main_thread() ? "main" : "<unknown>";
  }
  m.map.emplace(id, std::move(acc));
}

void remove_thread_memory_accessor() {
  auto& m = memory_map();
  std::lock_guard lock(m.mu);
  m.map.erase(thread_runtime::current_thread_id());
}

vorn::base::Result<void, ProfError> thread_allocate_exclusive_arena() { return {}; }

void for_each_thread_memory(const std::function<void(const ThreadMemorySample&)>& fn) {
  auto& m = memory_map();
  std::lock_guard lock(m.mu);
  for (const auto& [id, acc] : m.map) {
    // The sample refers to the name inside the map entry, so `fn` must copy it to keep it.
    ThreadMemorySample s{id, acc.thread_name, std::nullopt, std::nullopt};
    // Relaxed order prevents torn reads but does not tie the two counters together; they may stem
    // from slightly different moments.
    if (acc.allocated) s.allocated = __atomic_load_n(acc.allocated, __ATOMIC_RELAXED);
    if (acc.deallocated) s.deallocated = __atomic_load_n(acc.deallocated, __ATOMIC_RELAXED);
    // The mutex is not recursive and is held here, so registering or removing from `fn` would
    // deadlock.
    fn(s);
  }
}

void for_each_thread_arena(const std::function<void(const std::string&, uint64_t)>& fn) {
  auto& m = arena_map();
  std::lock_guard lock(m.mu);
  for (const auto& [name, arena] : m.entries) fn(name, arena);
}

}  // namespace quaro_alloc
