/*
 * Drives one task cell through its status changes: each round stores kPolling, polls, then marks
 * the task finished, parks it as waiting, or polls again or requeues it when a wake came in during
 * the poll. Wakers meet the runner only at the status word, so the compare-exchange after the poll
 * decides which case holds.
 */
#include "dwirl/task/runner.h"

#include <exception>

#include "base/log.h"
#include "dwirl/platform/fatal.h"

namespace dwirl::task {
namespace {

spdlog::logger& logger() {
  static auto& log = vorn::base::log::target("dwirl::task::runner");
  return log;
}

// Sets the thread's current worker for one `handle`, and clears it on every
// way out.
struct CurrentLocal {
  explicit CurrentLocal(pool::Local* l) { pool::Local::set_current(l); }
  ~CurrentLocal() { clear(); }
  void clear() { pool::Local::set_current(nullptr); }
};

// The per-poll waker borrows the handle's reference: it must never drop it.
struct BorrowedWaker {
  explicit BorrowedWaker(RawTask* t) : waker(future::Waker::from_raw(borrowed_raw_waker(t))) {}
  ~BorrowedWaker() { (void)std::move(waker).into_raw(); }
  future::Waker waker;
};

bool poll_once(RawTask* t, future::Context& cx) {
  try {
    return t->vtable->poll(t, cx);
  } catch (const std::exception& e) {
    logger().error("handle: task failed while polled, the worker goes on, error={}", e.what());
  } catch (...) {
    logger().error("handle: task failed while polled, the worker goes on, error=unknown exception");
  }
  return true;
}

}  // namespace

bool Runner::handle(pool::Local& local, TaskCell cell) {
  RawTask* t = cell.get();
  CurrentLocal current(&local);
  BorrowedWaker waker(t);
  future::Context cx(waker.waker);
  size_t repolls = 0;
  for (;;) {
    t->status.store(kPolling);
    if (poll_once(t, cx)) {
      t->status.store(kFinished);
      // Cleared first, so a future destroyed by the reset runs its destructor with no current
      // worker.
      current.clear();
      cell.reset();
      return true;
    }
    // Must precede kWaiting: from then on a wake needs the pool to queue the task.
    if (!t->extras.has_pool()) t->extras.record_pool(local.core());
    uint8_t expected = kPolling;
    if (t->status.compare_exchange_strong(expected, kWaiting)) {
      current.clear();
      cell.reset();
      return false;
    }
    if (expected != kScheduled) platform::fatal("internal error: entered unreachable code");
    if (repolls < max_repolls_) {
      ++repolls;
      continue;
    }
    if (local.queue().has_tasks_or_pull()) {
      // Requeued while the worker is still current, so the task lands in its own queue.
      wake_task(cell.into_raw(), true);
      current.clear();
      return false;
    }
    ++repolls;
  }
}

}  // namespace dwirl::task
