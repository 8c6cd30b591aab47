// Builds a pool: checks and fixes the thread counts, creates the queues and
// the core, and starts the named worker threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "dwirl/pool/queue_core.h"
#include "dwirl/pool/thread_pool.h"
#include "dwirl/queue/task_queue.h"

namespace dwirl::pool {

class Builder {
 public:
  // Worker threads are named `name_prefix` + "-" + index.
  explicit Builder(std::string name_prefix) : name_prefix_(std::move(name_prefix)) {}

  Builder& stack_size(size_t bytes) {
    stack_size_ = bytes;
    return *this;
  }
  Builder& max_thread_count(size_t n) {
    sched_config_.max_thread_count = n;
    return *this;
  }
  Builder& min_thread_count(size_t n) {
    sched_config_.min_thread_count = n;
    return *this;
  }
  Builder& target_thread_count(size_t n) {
    sched_config_.target_thread_count = n;
    return *this;
  }
  SchedConfig& sched_config() { return sched_config_; }

  // A pool with the single-level queue and the future runner (repoll limit 5).
  // Fails with "assertion failed: self.sched_config.min_thread_count <=
  // self.sched_config.max_thread_count" when the minimum exceeds the maximum
  // (no thread started), or with the system's error when a thread cannot be
  // started (the ones already started are stopped again).
  vorn::base::Result<std::unique_ptr<ThreadPool>> build_future_pool() const;
  // The same with the multilevel queue.
  vorn::base::Result<std::unique_ptr<ThreadPool>> build_multilevel_future_pool(
      queue::LevelConfig levels) const;
  // The same with the priority queue; `provider` is required.
  vorn::base::Result<std::unique_ptr<ThreadPool>> build_priority_future_pool(
      std::shared_ptr<queue::TaskPriorityProvider> provider, queue::LevelConfig levels = {}) const;

 private:
  vorn::base::Result<std::unique_ptr<ThreadPool>> build(const queue::QueueConfig& qc) const;

  std::string name_prefix_;
  std::optional<size_t> stack_size_;
  SchedConfig sched_config_;
};

}  // namespace dwirl::pool
