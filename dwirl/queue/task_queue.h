// The task queues of a pool, in three kinds chosen when the pool is built:
//
// - single-level: one deque per worker plus one global injector, with work
//   stealing between workers;
// - multilevel: the same deques plus three global injectors, one per level,
//   a task's level following its group's accumulated running time;
// - priority: one shared queue ordered by (priority, push sequence).
//
// `TaskInjector` is the global side (any thread pushes), `LocalQueue` a
// worker's side (only its worker pushes and pops). Both are generic over the
// task cell, which they need only for its `Extras`. Releasing a queue releases
// the cells still in it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "dwirl/platform/fatal.h"
#include "dwirl/platform/rng.h"
#include "dwirl/platform/steal.h"
#include "dwirl/queue/extras.h"
#include "dwirl/queue/level_manager.h"

namespace dwirl::queue {

// Lower values run first.
class TaskPriorityProvider {
 public:
  virtual ~TaskPriorityProvider() = default;
  virtual uint64_t priority_of(const Extras& extras) = 0;
};

// How to build the queues of a pool.
struct QueueConfig {
  QueueType type = QueueType::kSingleLevel;
  LevelConfig levels;                              // multilevel and priority
  std::shared_ptr<TaskPriorityProvider> provider;  // priority; required there

  static QueueConfig single_level() { return {}; }
  static QueueConfig multilevel(LevelConfig levels) {
    return {QueueType::kMultilevel, levels, nullptr};
  }
  static QueueConfig priority(std::shared_ptr<TaskPriorityProvider> provider,
                              LevelConfig levels = {}) {
    return {QueueType::kPriority, levels, std::move(provider)};
  }
};

inline constexpr size_t kInjectorStealLimit = 33;  // one returned, 32 moved
inline constexpr size_t kVictimStealLimit = 32;
inline constexpr size_t kRunnerPullLimit = 32;
inline constexpr uint64_t kLevel1Threshold = 0xCCCCCCCCCCCCD000ull;  // 0.8 of 2^64

namespace detail {

struct MapKey {
  uint64_t priority;
  uint64_t sequence;
  friend auto operator<=>(const MapKey&, const MapKey&) = default;
};

template <typename T>
struct PriorityShared {
  std::mutex mu;
  std::map<MapKey, T> map;
  std::atomic<uint64_t> sequence{0};
  std::shared_ptr<TaskPriorityProvider> provider;
  std::shared_ptr<TaskLevelManager> levels;
};

template <typename T>
struct Shared {
  QueueType type;
  std::array<platform::Injector<T>, 3> injectors;  // single-level uses [0]
  std::shared_ptr<TaskLevelManager> levels;
  std::shared_ptr<PriorityShared<T>> priority;
};

inline size_t level_batch_limit(const TaskLevelManager& m, uint8_t level) {
  return level == 0 ? 64 : level == 1 ? 16 : m.level2_batch_limit();
}

inline uint8_t draw_level(const TaskLevelManager& m) {
  auto& rng = platform::thread_rng();
  if (rng.next_f64() < m.level0_chance()) return 0;
  return rng.next_u64() < kLevel1Threshold ? 1 : 2;
}

template <typename T>
void priority_insert(PriorityShared<T>& p, T task) {
  Extras& e = task.mut_extras();
  p.levels->compute_level(e);
  const Instant now = Clock::now();
  e.queued_at = now;
  note_recent_now(now);
  const uint64_t prio = p.provider->priority_of(e);
  const uint64_t seq = p.sequence.fetch_add(1);
  std::lock_guard lock(p.mu);
  p.map.emplace(MapKey{prio, seq}, std::move(task));
}

}  // namespace detail

template <TaskWithExtras T>
class LocalQueue;
template <TaskWithExtras T>
class TaskInjector;
template <TaskWithExtras T>
std::pair<TaskInjector<T>, std::vector<LocalQueue<T>>> make_queues(const QueueConfig& config,
                                                                   size_t workers);

template <TaskWithExtras T>
class TaskInjector {
 public:
  QueueType type() const { return shared_->type; }

  // Stamps the task and queues it for any worker. Refused only on a
  // multilevel queue for a pinned level above 2; the task is then released.
  vorn::base::Status push(T task) {
    Extras& e = task.mut_extras();
    switch (shared_->type) {
      case QueueType::kSingleLevel:
        e.queued_at = Clock::now();
        shared_->injectors[0].push(std::move(task));
        return vorn::base::ok_status();
      case QueueType::kMultilevel: {
        const uint8_t level = shared_->levels->compute_level(e);
        if (level > 2) {
          return vorn::base::Error(
              vorn::base::ErrorKind::kInvalidInput,
              "index out of bounds: the len is 3 but the index is " + std::to_string(level));
        }
        const Instant now = Clock::now();
        e.queued_at = now;
        note_recent_now(now);
        shared_->injectors[level].push(std::move(task));
        return vorn::base::ok_status();
      }
      case QueueType::kPriority:
        detail::priority_insert(*shared_->priority, std::move(task));
        return vorn::base::ok_status();
    }
    return vorn::base::ok_status();
  }

  // Tasks waiting in the global queue(s); for tests and diagnostics.
  size_t len() const {
    if (shared_->type == QueueType::kPriority) {
      std::lock_guard lock(shared_->priority->mu);
      return shared_->priority->map.size();
    }
    size_t n = 0;
    for (auto& inj : shared_->injectors) n += inj.len();
    return n;
  }
  size_t level_len(uint8_t level) const { return shared_->injectors.at(level).len(); }

  const std::shared_ptr<TaskLevelManager>& level_manager() const { return shared_->levels; }

 private:
  template <TaskWithExtras U>
  friend std::pair<TaskInjector<U>, std::vector<LocalQueue<U>>> make_queues(
      const QueueConfig&, size_t);
  template <TaskWithExtras U>
  friend class LocalQueue;
  explicit TaskInjector(std::shared_ptr<detail::Shared<T>> s) : shared_(std::move(s)) {}
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <TaskWithExtras T>
class LocalQueue {
 public:
  LocalQueue(LocalQueue&&) noexcept = default;
  LocalQueue& operator=(LocalQueue&&) noexcept = default;

  // Queues a task from the owning worker: onto its own deque (whatever the
  // level, for multilevel), or into the shared map (priority).
  void push(T task) {
    Extras& e = task.mut_extras();
    switch (shared_->type) {
      case QueueType::kSingleLevel:
        e.queued_at = Clock::now();
        break;
      case QueueType::kMultilevel: {
        shared_->levels->compute_level(e);
        const Instant now = Clock::now();
        e.queued_at = now;
        note_recent_now(now);
        break;
      }
      case QueueType::kPriority:
        detail::priority_insert(*shared_->priority, std::move(task));
        return;
    }
    own_.push(std::move(task));
  }

  // The next task for the owning worker, or nothing when every queue it can
  // reach is empty. Only the owning worker calls this.
  std::optional<PoppedTask<T>> pop() {
    if (shared_->type == QueueType::kPriority) return pop_priority();
    if (auto t = own_.pop()) return popped(std::move(*t), true);
    for (;;) {
      bool retry = false;
      if (shared_->type == QueueType::kSingleLevel) {
        auto s = shared_->injectors[0].steal_batch_and_pop(own_, kInjectorStealLimit);
        if (s.kind == platform::Steal<T>::kSuccess) return popped(std::move(*s.task), false);
        retry |= s.is_retry();
        if (auto t = steal_from_victims(retry)) return popped(std::move(*t), false);
      } else {
        const uint8_t level = detail::draw_level(*shared_->levels);
        if (auto t = steal_level(level, retry)) return popped(std::move(*t), false);
        if (auto t = steal_from_victims(retry)) return popped(std::move(*t), false);
        for (uint8_t k = 1; k <= 2; ++k) {
          if (auto t = steal_level(static_cast<uint8_t>((level + k) % 3), retry)) {
            return popped(std::move(*t), false);
          }
        }
      }
      if (!retry) return std::nullopt;
    }
  }

  // Whether the owning worker has other work: its own deque holds a task, or
  // a batch could be moved into it from a global queue (priority: the shared
  // queue holds a task).
  bool has_tasks_or_pull() {
    if (shared_->type == QueueType::kPriority) {
      std::lock_guard lock(shared_->priority->mu);
      return !shared_->priority->map.empty();
    }
    if (!own_.is_empty()) return true;
    for (;;) {
      const uint8_t level = shared_->type == QueueType::kSingleLevel
                                ? 0
                                : detail::draw_level(*shared_->levels);
      auto s = shared_->injectors[level].steal_batch(own_, kRunnerPullLimit);
      if (s.kind == platform::Steal<bool>::kSuccess) return true;
      if (!s.is_retry()) return false;
    }
  }

  // Worker indexes of the steal list, in the order they are tried (tests).
  std::vector<size_t> victim_order() const {
    std::vector<size_t> out;
    for (auto& v : victims_) out.push_back(v.index);
    return out;
  }
  size_t own_len() const { return own_.len(); }

 private:
  template <TaskWithExtras U>
  friend std::pair<TaskInjector<U>, std::vector<LocalQueue<U>>> make_queues(
      const QueueConfig&, size_t);

  struct Victim {
    size_t index;
    platform::Stealer<T> stealer;
  };

  explicit LocalQueue(std::shared_ptr<detail::Shared<T>> s) : shared_(std::move(s)) {}

  static PoppedTask<T> popped(T task, bool own) {
    const auto& q = task.mut_extras().queued_at;
    if (!q) platform::fatal("popped a task that was never queued");
    const Instant at = *q;
    return PoppedTask<T>{std::move(task), at, own};
  }

  std::optional<T> steal_from_victims(bool& retry) {
    for (size_t i = 0; i < victims_.size(); ++i) {
      auto s = victims_[i].stealer.steal_batch_and_pop(own_, kVictimStealLimit);
      if (s.kind == platform::Steal<T>::kSuccess) {
        // A victim that had work is tried last next time.
        std::swap(victims_[i], victims_.back());
        return std::move(s.task);
      }
      retry |= s.is_retry();
    }
    return std::nullopt;
  }

  std::optional<T> steal_level(uint8_t level, bool& retry) {
    auto s = shared_->injectors[level].steal_batch_and_pop(
        own_, detail::level_batch_limit(*shared_->levels, level));
    if (s.kind == platform::Steal<T>::kSuccess) return std::move(s.task);
    retry |= s.is_retry();
    return std::nullopt;
  }

  std::optional<PoppedTask<T>> pop_priority() {
    auto& p = *shared_->priority;
    std::unique_lock lock(p.mu);
    if (p.map.empty()) return std::nullopt;
    auto node = p.map.extract(p.map.begin());
    lock.unlock();
    return popped(std::move(node.mapped()), false);
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  platform::StealDeque<T> own_;
  std::vector<Victim> victims_;
};

// Builds the global queue and `workers` local queues of one pool. Each local
// queue's steal list holds every other worker's deque, shuffled separately
// with the calling thread's generator.
template <TaskWithExtras T>
std::pair<TaskInjector<T>, std::vector<LocalQueue<T>>> make_queues(const QueueConfig& config,
                                                                   size_t workers) {
  auto shared = std::make_shared<detail::Shared<T>>();
  shared->type = config.type;
  if (config.type != QueueType::kSingleLevel) {
    shared->levels = std::make_shared<TaskLevelManager>(config.levels);
  }
  if (config.type == QueueType::kPriority) {
    if (!config.provider) platform::fatal("a priority queue needs a priority provider");
    shared->priority = std::make_shared<detail::PriorityShared<T>>();
    shared->priority->provider = config.provider;
    shared->priority->levels = shared->levels;
  }
  std::vector<LocalQueue<T>> locals;
  locals.reserve(workers);
  for (size_t i = 0; i < workers; ++i) locals.push_back(LocalQueue<T>(shared));
  if (config.type != QueueType::kPriority) {
    auto& rng = platform::thread_rng();
    for (size_t i = 0; i < workers; ++i) {
      auto& vs = locals[i].victims_;
      for (size_t j = 0; j < workers; ++j) {
        if (j != i) vs.push_back({j, locals[j].own_.stealer()});
      }
      for (size_t k = vs.size(); k > 1; --k) std::swap(vs[k - 1], vs[rng.below(k)]);
    }
  }
  return {TaskInjector<T>(shared), std::move(locals)};
}

}  // namespace dwirl::queue
