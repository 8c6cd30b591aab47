#include "dwirl/pool/worker.h"

#include <sched.h>

namespace dwirl::pool {
namespace {

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

std::optional<queue::PoppedTask<task::TaskCell>> pop_with_backoff(Local& local) {
  if (auto t = local.pop()) return t;
  for (int spins : {2, 4, 8}) {
    for (int i = 0; i < spins; ++i) spin_pause();
    if (auto t = local.pop()) return t;
  }
  for (int i = 0; i < 7; ++i) {
    sched_yield();
    if (auto t = local.pop()) return t;
  }
  return std::nullopt;
}

}  // namespace

void run_worker(Local& local, task::Runner& runner) {
  QueueCore& core = *local.core();
  while (!core.is_shutdown()) {
    auto t = pop_with_backoff(local);
    if (!t) t = local.pop_or_sleep();
    if (t) runner.handle(local, std::move(t->task));
  }
  // Between them the workers' pops reach every queue, so together they drain
  // the pool; the tasks are released here without running.
  while (auto t = local.pop()) {
  }
}

}  // namespace dwirl::pool
