// A worker's own view of its pool: its local queue, a strong handle on the
// core, and its id (index + 1), which is also its park token.
#pragma once

#include <memory>
#include <optional>

#include "dwirl/pool/queue_core.h"

namespace dwirl::pool {

class Local {
 public:
  Local(queue::LocalQueue<task::TaskCell> queue, std::shared_ptr<QueueCore> core, size_t id)
      : queue_(std::move(queue)), core_(std::move(core)), id_(id) {}
  Local(Local&&) noexcept = default;
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  // Queues a task of this worker's own pool on this worker; wakes nobody.
  void spawn(task::TaskCell cell) { queue_.push(std::move(cell)); }

  std::optional<queue::PoppedTask<task::TaskCell>> pop() { return queue_.pop(); }

  // The last look before sleeping: counts this worker out of the awake ones,
  // pops once more under the wait-queue lock and sleeps only when that found
  // nothing (and the pool is not shutting down). Returns the task that last
  // pop found, or nothing after a wake-up.
  std::optional<queue::PoppedTask<task::TaskCell>> pop_or_sleep();

  queue::LocalQueue<task::TaskCell>& queue() { return queue_; }
  const std::shared_ptr<QueueCore>& core() const { return core_; }
  size_t id() const { return id_; }

  // The `Local` of the worker running a task on this thread, set only for the
  // duration of `Runner::handle`; nullptr elsewhere.
  static Local* current();
  static void set_current(Local* local);

 private:
  queue::LocalQueue<task::TaskCell> queue_;
  std::shared_ptr<QueueCore> core_;
  size_t id_;
};

}  // namespace dwirl::pool
