#include "dwirl/pool/local.h"

#include "dwirl/platform/parking.h"

namespace dwirl::pool {
namespace {
thread_local Local* t_current = nullptr;
}

Local* Local::current() { return t_current; }
void Local::set_current(Local* local) { t_current = local; }

std::optional<queue::PoppedTask<task::TaskCell>> Local::pop_or_sleep() {
  std::optional<queue::PoppedTask<task::TaskCell>> found;
  bool counted_out = false;
  auto& awake = core_->awake_workers();
  platform::park(core_->park_key(), id_, [&] {
    size_t word = awake.load();
    for (;;) {
      if ((word & 1) != 0) return false;
      if (awake.compare_exchange_weak(word, word - 2)) break;
    }
    counted_out = true;
    // Counted out first, looked once more second: a spawner that pushed before
    // this pop is seen here; one that pushes after sees the count and takes
    // this same lock to wake us.
    found = queue_.pop();
    return !found.has_value();
  });
  if (counted_out) {
    size_t word = awake.load();
    while (!awake.compare_exchange_weak(word, word + 2)) {
    }
  }
  return found;
}

}  // namespace dwirl::pool
