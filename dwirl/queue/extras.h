// The scheduling record every task cell carries, and the small types the
// queues share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace dwirl::queue {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

enum class QueueType : uint8_t { kSingleLevel = 0, kMultilevel = 1, kPriority = 2 };

// Running time in microseconds, shared by every task of a group.
struct ElapsedTime {
  std::atomic<uint64_t> micros{0};

  std::chrono::microseconds as_duration() const {
    return std::chrono::microseconds(micros.load(std::memory_order_relaxed));
  }
  void add(std::chrono::microseconds d) {
    micros.fetch_add(static_cast<uint64_t>(d.count()), std::memory_order_relaxed);
  }
};

struct Extras {
  std::vector<uint8_t> user_data;
  Instant created_at;
  std::optional<Instant> queued_at;  // every push sets it
  uint64_t group_id = 0;
  std::shared_ptr<ElapsedTime> own_elapsed;
  std::shared_ptr<ElapsedTime> group_elapsed;  // filled lazily from the level manager
  uint8_t level = 0;
  std::optional<uint8_t> pinned_level;

  // Extras of a task on a single-level pool: created now, group 0, no times.
  static Extras single_level_default();
  // Extras of a task on a multilevel or priority pool: a fresh random group of
  // its own and its own running-time counter at 0.
  static Extras multilevel_default();
};

// A task cell as the queues need it: mutable access to its extras.
template <typename T>
concept TaskWithExtras = requires(T& t) {
  { t.mut_extras() } -> std::same_as<Extras&>;
};

// What a pop yields. `from_own_deque` is set only when the task came from the
// popping worker's own deque.
template <typename T>
struct PoppedTask {
  T task;
  Instant queued_at;
  bool from_own_deque = false;
};

}  // namespace dwirl::queue
