/*
 * Decides when a spawn has to wake a worker: push_remote queues the task before ensure_workers
 * reads the awake count, so a worker on its way to sleep either finds the task in its last pop or
 * is already counted out here.
 */
#include "dwirl/pool/queue_core.h"

#include "base/log.h"
#include "dwirl/platform/parking.h"

namespace dwirl::pool {

size_t normalized_target(const SchedConfig& c) {
  const size_t t = c.target_thread_count;
  if (t == 0 || t > c.max_thread_count) return c.max_thread_count;
  if (t < c.min_thread_count) return c.min_thread_count;
  return t;
}

// Every worker starts out counted as awake: a maximum of 4 is stored as 8, because bit 0 is the
// shutdown flag.
QueueCore::QueueCore(queue::TaskInjector<task::TaskCell> global, const SchedConfig& config)
    : global_(std::move(global)), awake_workers_(config.max_thread_count << 1), config_(config) {}

void QueueCore::ensure_workers() {
  const size_t word = awake_workers_.load();
  const size_t target = config_.target_thread_count;
  if ((word & 1) != 0 || (word >> 1) >= target) return;
  platform::unpark_one_filtered(park_key(), [target](size_t token) { return token <= target; });
}

void QueueCore::push_remote(task::TaskCell cell) {
  auto st = global_.push(std::move(cell));
  if (!st.ok()) {
    static auto& log = vorn::base::log::target("dwirl::pool::queue_core");
    log.error("spawn: task refused, error={}", st.error().to_string());
    return;
  }
  ensure_workers();
}

}  // namespace dwirl::pool
