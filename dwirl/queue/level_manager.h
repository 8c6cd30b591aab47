// Task-group running time and level choice for the multilevel queue kind.
//
// Groups live in two generations of maps. A cleanup empties the older
// generation and makes it the current one, so a group survives a cleanup when
// it was looked up since the previous one and is forgotten (its time starting
// again at 0) after two cleanups without a look-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "dwirl/queue/extras.h"

namespace dwirl::queue {

struct LevelConfig {
  std::chrono::microseconds level0_limit = std::chrono::milliseconds(5);
  std::chrono::microseconds level1_limit = std::chrono::milliseconds(100);
  double level0_chance = 0.8;
  size_t level2_batch_limit = 8;
  std::optional<std::chrono::nanoseconds> cleanup_interval = std::chrono::seconds(10);
};

class TaskLevelManager {
 public:
  explicit TaskLevelManager(const LevelConfig& config);
  TaskLevelManager(const TaskLevelManager&) = delete;
  TaskLevelManager& operator=(const TaskLevelManager&) = delete;

  // The group's shared running time: a fresh counter at 0 for an unknown
  // group, the same counter for every later call while the group is known.
  // May run a due cleanup. Thread-safe.
  std::shared_ptr<ElapsedTime> get_elapsed(uint64_t group_id);

  // The level of a task (0, 1 or 2): its pinned level, else by its group's
  // running time against the two limits (strictly below a limit stays under
  // it). Stores it in `extras.level` and fills `group_elapsed` when unset.
  uint8_t compute_level(Extras& extras);

  double level0_chance() const { return level0_chance_.load(std::memory_order_relaxed); }
  // The chance may change while the pool runs.
  void set_level0_chance(double chance) { level0_chance_.store(chance, std::memory_order_relaxed); }
  size_t level2_batch_limit() const { return level2_batch_limit_; }

 private:
  using Map = std::unordered_map<uint64_t, std::shared_ptr<ElapsedTime>>;
  struct Generation {
    std::mutex mu;
    Map map;
  };
  void maybe_cleanup();

  std::chrono::microseconds level0_limit_;
  std::chrono::microseconds level1_limit_;
  std::atomic<double> level0_chance_;
  size_t level2_batch_limit_;
  std::optional<std::chrono::nanoseconds> cleanup_interval_;
  Generation maps_[2];
  std::atomic<int> current_{0};
  std::mutex last_cleanup_mu_;
  Instant last_cleanup_;
  std::atomic<bool> cleaning_{false};
};

// The instant last observed by a multilevel or priority push (or a cleanup)
// on this thread; set by `note_recent_now`.
Instant recent_now();
void note_recent_now(Instant now);

}  // namespace dwirl::queue
