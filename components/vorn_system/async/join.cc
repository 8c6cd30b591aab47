/*
 * Builds the text for a join error and supplies the ids it quotes.
 */
#include "vorn_system/async/join.h"

#include <atomic>

namespace vorn::system::async {

std::string JoinError::to_string() const {
  std::string out = "task " + std::to_string(task_id_);
  if (cancelled_) return out + " was cancelled";
  return out + " panicked with message \"" + message_ + "\"";
}

namespace detail {

uint64_t next_task_id() {
  static std::atomic<uint64_t> next{1};
  // Relaxed order is enough: ids must differ, not order other memory.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace vorn::system::async
