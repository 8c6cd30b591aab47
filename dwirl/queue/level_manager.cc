/*
 * Keeps a shared running-time counter per group id and turns that time into a level. compute_level
 * fetches the counter through get_elapsed and caches it in the task's record, so later calls skip
 * the maps. get_elapsed ends with maybe_cleanup, which judges whether a cleanup is due by the
 * instant last noted on the calling thread, not by a fresh clock reading.
 */
#include "dwirl/queue/level_manager.h"

namespace dwirl::queue {
namespace {

Instant& tls_recent_now() {
  thread_local Instant v = Clock::now();
  return v;
}
Instant& tls_last_cleanup_time() {
  thread_local Instant v = Clock::now();
  return v;
}

}  // namespace

Instant recent_now() { return tls_recent_now(); }
void note_recent_now(Instant now) { tls_recent_now() = now; }

TaskLevelManager::TaskLevelManager(const LevelConfig& config)
    : level0_limit_(config.level0_limit),
      level1_limit_(config.level1_limit),
      level0_chance_(config.level0_chance),
      level2_batch_limit_(config.level2_batch_limit),
      cleanup_interval_(config.cleanup_interval),
      last_cleanup_(Clock::now()) {}

std::shared_ptr<ElapsedTime> TaskLevelManager::get_elapsed(uint64_t group_id) {
  std::shared_ptr<ElapsedTime> found;
  {
    const int cur = current_.load();
    Generation& now_gen = maps_[cur];
    Generation& old_gen = maps_[1 - cur];
    {
      std::lock_guard lock(now_gen.mu);
      auto it = now_gen.map.find(group_id);
      if (it != now_gen.map.end()) found = it->second;
    }
    if (!found) {
      {
        std::lock_guard lock(old_gen.mu);
        auto it = old_gen.map.find(group_id);
        if (it != old_gen.map.end()) found = it->second;
      }
      // Copies a group found in the older map into the current one; the next cleanup empties the
      // older map, and the group would go with it.
      std::lock_guard lock(now_gen.mu);
      // Keep whatever another thread inserted first.
      auto [it, inserted] = now_gen.map.try_emplace(
          group_id, found ? found : std::make_shared<ElapsedTime>());
      (void)inserted;
      found = it->second;
    }
  }
  // Runs after the map locks are released, because a cleanup locks one of the same non-recursive
  // mutexes.
  maybe_cleanup();
  return found;
}

void TaskLevelManager::maybe_cleanup() {
  if (!cleanup_interval_) return;
  const Instant recent = tls_recent_now();
  // An instant before the clock's origin means no cleanup can be due yet.
  if (recent.time_since_epoch() < *cleanup_interval_) return;
  const Instant limit = recent - std::chrono::duration_cast<Clock::duration>(*cleanup_interval_);
  Instant& seen = tls_last_cleanup_time();
  // Usual exit, without touching the shared mutex: with a 10 s interval and a recent instant of 25
  // s, a cleanup seen at 16 s is later than the limit of 15 s.
  if (!(seen < limit)) return;
  Instant shared;
  {
    std::lock_guard lock(last_cleanup_mu_);
    shared = last_cleanup_;
  }
  bool expected = false;
  // The exchange lets one thread do the swap; a loser only copies the shared instant and carries
  // on.
  if (shared < limit && cleaning_.compare_exchange_strong(expected, true)) {
    const int cur = current_.load();
    const int old = 1 - cur;
    // Declared outside the lock's scope, so the old counters are released after the mutex.
    Map dropped;
    {
      std::lock_guard lock(maps_[old].mu);
      dropped.swap(maps_[old].map);
    }
    current_.store(old);
    const Instant now = Clock::now();
    tls_recent_now() = now;
    {
      std::lock_guard lock(last_cleanup_mu_);
      last_cleanup_ = now;
    }
    cleaning_.store(false);
    seen = now;
  } else {
    seen = shared;
  }
}

uint8_t TaskLevelManager::compute_level(Extras& extras) {
  uint8_t level;
  // A pinned level is not range-checked here: 3 is returned as 3, and TaskInjector::push refuses
  // it.
  if (extras.pinned_level) {
    level = *extras.pinned_level;
  } else {
    if (!extras.group_elapsed) extras.group_elapsed = get_elapsed(extras.group_id);
    const auto spent = extras.group_elapsed->as_duration();
    level = spent < level0_limit_ ? 0 : spent < level1_limit_ ? 1 : 2;
  }
  extras.level = level;
  return level;
}

}  // namespace dwirl::queue
