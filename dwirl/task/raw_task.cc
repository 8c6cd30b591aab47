#include "dwirl/task/raw_task.h"

#include "dwirl/platform/fatal.h"
#include "dwirl/pool/local.h"
#include "dwirl/pool/queue_core.h"

namespace dwirl::task {

bool TaskExtras::has_pool() const {
  uint8_t s = pool_state_.load();
  // A concurrent first record is a few instructions long; wait it out rather
  // than report a pool that is about to exist as missing.
  while (s == 1) s = pool_state_.load();
  return s == 2;
}

void TaskExtras::record_pool(const std::shared_ptr<pool::QueueCore>& core) {
  uint8_t expected = 0;
  if (!pool_state_.compare_exchange_strong(expected, 1)) return;
  remote_ = core;
  pool_key_ = core.get();
  pool_state_.store(2);
}

std::shared_ptr<pool::QueueCore> TaskExtras::upgrade_pool() const {
  if (!has_pool()) return nullptr;
  return remote_.lock();
}

void acquire_ref(RawTask* task) { task->refs.fetch_add(1); }

void release_ref(RawTask* task) {
  if (task->refs.fetch_sub(1) == 1) task->vtable->drop(task);
}

namespace {

RawTask* as_task(const void* data) { return static_cast<RawTask*>(const_cast<void*>(data)); }

future::RawWaker clone_raw(const void* data);

// Shared by wake and wake-by-reference; returns whether the reference was
// passed on to a queue.
bool wake_loop(RawTask* t, bool owned) {
  uint8_t s = t->status.load();
  for (;;) {
    if (s == kPolling) {
      // The polling worker sees the change when it tries to park the task
      // and polls again instead.
      if (t->status.compare_exchange_weak(s, kScheduled)) return false;
    } else if (s == kWaiting) {
      if (t->status.compare_exchange_weak(s, kScheduled)) {
        wake_task(t, owned);
        return owned;
      }
    } else {
      return false;  // already scheduled, or finished
    }
  }
}

void wake_raw(const void* data) {
  RawTask* t = as_task(data);
  if (!wake_loop(t, true)) release_ref(t);
}

void wake_ref_raw(const void* data) { wake_loop(as_task(data), false); }

void drop_raw(const void* data) { release_ref(as_task(data)); }

constexpr future::RawWakerVTable kWakerVTable{clone_raw, wake_raw, wake_ref_raw, drop_raw};

future::RawWaker clone_raw(const void* data) {
  RawTask* t = as_task(data);
  if (!t->extras.has_pool()) {
    if (pool::Local* local = pool::Local::current()) t->extras.record_pool(local->core());
  }
  acquire_ref(t);
  return future::RawWaker{data, &kWakerVTable};
}

}  // namespace

future::Waker make_waker(RawTask* task) { return future::Waker::from_raw(clone_raw(task)); }

future::RawWaker borrowed_raw_waker(RawTask* task) { return future::RawWaker{task, &kWakerVTable}; }

void wake_task(RawTask* task, bool owned) {
  if (!task->extras.has_pool()) platform::fatal("core should exist!!!");
  pool::Local* local = pool::Local::current();
  if (local != nullptr && local->core().get() == task->extras.pool_key()) {
    if (!owned) acquire_ref(task);
    local->spawn(TaskCell::adopt(task));
    return;
  }
  std::shared_ptr<pool::QueueCore> core = task->extras.upgrade_pool();
  if (!core) {
    if (owned) release_ref(task);
    return;
  }
  acquire_ref(task);
  core->push_remote(TaskCell::adopt(task));
  core.reset();
  if (owned) release_ref(task);
}

}  // namespace dwirl::task
