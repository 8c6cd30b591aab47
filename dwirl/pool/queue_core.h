// The shared core of one pool: its global queue, the count of awake workers
// with the shutdown flag, and the scheduling settings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>

#include "dwirl/queue/task_queue.h"
#include "dwirl/task/raw_task.h"

namespace dwirl::pool {

struct SchedConfig {
  size_t max_thread_count = std::max(1u, std::thread::hardware_concurrency());
  size_t min_thread_count = 1;
  // How many workers may be awake at once; 0 means unset. Fixed at build.
  size_t target_thread_count = 0;
  // Kept with the settings and copied into the pool; nothing reads them.
  size_t reserved_count = 4;
  std::chrono::microseconds reserved_durations[4] = {
      std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1),
      std::chrono::milliseconds(2)};
};

// The target a build fixes: 0 or above the maximum becomes the maximum, below
// the minimum becomes the minimum, anything else stays.
size_t normalized_target(const SchedConfig& config);

class QueueCore {
 public:
  // `config.target_thread_count` must already be normalised.
  QueueCore(queue::TaskInjector<task::TaskCell> global, const SchedConfig& config);
  QueueCore(const QueueCore&) = delete;
  QueueCore& operator=(const QueueCore&) = delete;

  queue::TaskInjector<task::TaskCell>& global() { return global_; }
  queue::QueueType type() const { return global_.type(); }
  const SchedConfig& config() const { return config_; }

  // Bit 0: shutdown; the rest: number of workers not asleep.
  std::atomic<size_t>& awake_workers() { return awake_workers_; }
  bool is_shutdown() const { return (awake_workers_.load() & 1) != 0; }
  size_t awake_count() const { return awake_workers_.load() >> 1; }
  void mark_shutdown() { awake_workers_.fetch_or(1); }

  // Wakes at most one sleeping worker (the longest asleep whose id is within
  // the target) when fewer than the target are awake and not shut down.
  void ensure_workers();

  // Queues a task for any worker and wakes one if needed. A refused push
  // (multilevel, pinned level above 2) is logged and the task released.
  void push_remote(task::TaskCell cell);

  // The key the workers of this pool sleep under.
  const void* park_key() const { return this; }

 private:
  queue::TaskInjector<task::TaskCell> global_;
  std::atomic<size_t> awake_workers_;
  SchedConfig config_;
};

// A strong handle on a pool's core, for spawning from any thread.
class Remote {
 public:
  explicit Remote(std::shared_ptr<QueueCore> core) : core_(std::move(core)) {}

  // Spawns `f` on the pool: a new task record, pushed into the global queue,
  // then `ensure_workers`. Never fails, never blocks.
  template <future::Future F>
  void spawn(F f) const {
    auto extras = core_->type() == queue::QueueType::kSingleLevel
                      ? queue::Extras::single_level_default()
                      : queue::Extras::multilevel_default();
    spawn_with_extras(std::move(f), std::move(extras));
  }
  template <future::Future F>
  void spawn_with_extras(F f, queue::Extras extras) const {
    core_->push_remote(task::TaskCell::create(std::move(f), std::move(extras)));
  }

  QueueCore& core() const { return *core_; }
  const std::shared_ptr<QueueCore>& shared_core() const { return core_; }
  std::weak_ptr<QueueCore> downgrade() const { return core_; }

 private:
  std::shared_ptr<QueueCore> core_;
};

using WeakRemote = std::weak_ptr<QueueCore>;

}  // namespace dwirl::pool
