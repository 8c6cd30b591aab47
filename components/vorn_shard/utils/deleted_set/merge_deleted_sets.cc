/*
 * Merges several deleted sets into one file: a heap holds the next handle of each non-empty set,
 * and the smallest is taken until none is left.
 */
#include <queue>

#include "vorn_shard/utils/deleted_set/deleted_set.h"
#include "vorn_shard/utils/handle.h"

namespace vorn::shard::utils::deleted_set {

base::Status merge_deleted_sets(const std::string& folder, std::vector<DeletedSet> sets) {
  struct Head {
    size_t set;
    size_t pos;
  };
  auto later = [&sets](const Head& a, const Head& b) {
    return handle::compare_handle_bytes(sets[a.set][a.pos], sets[b.set][b.pos]) > 0;
  };
  std::priority_queue<Head, std::vector<Head>, decltype(later)> heap(later);
  size_t total = 0;
  for (size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].empty()) continue;
    heap.push(Head{i, 0});
    total += sets[i].size();
  }
  std::vector<std::string_view> merged;
  merged.reserve(total);
  while (!heap.empty()) {
    Head h = heap.top();
    heap.pop();
    const std::string_view v = sets[h.set][h.pos];
    // Sorted sets bring equal handles out of the heap one after another, so the last one kept is
    // enough to compare with: {a, c} and {a, b} pop a, a, b, c and give a, b, c.
    if (merged.empty() || merged.back() != v) merged.push_back(v);
    if (++h.pos < sets[h.set].size()) heap.push(h);
  }
  return write_deleted_set(folder + "/" + std::string(kFileName), merged);
}

}  // namespace vorn::shard::utils::deleted_set
