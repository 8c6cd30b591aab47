// The record of one spawned future and its wakers.
//
// A `RawTask` is one heap record: reference count, status, scheduling extras
// with the (weak) pool it belongs to, an operations table for the future's
// type, and the future itself in place. The queue, or the worker holding the
// popped task, owns one reference (`TaskCell`); every waker clone owns one.
// The record is freed with its last reference, so a finished future lives on
// until its last waker is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "dwirl/future/waker.h"
#include "dwirl/queue/extras.h"

namespace dwirl::pool {
class QueueCore;
}

namespace dwirl::task {

enum TaskStatus : uint8_t {
  kScheduled = 1,  // queued, or woken while being polled; a new task starts here
  kWaiting = 2,    // polled, pending, not queued: a wake must queue it
  kPolling = 3,    // a worker is polling it now
  kFinished = 4,   // never polled again
};

struct RawTask;

struct TaskVTable {
  // Polls the future once; true when it finished.
  bool (*poll)(RawTask* task, future::Context& cx);
  // Drops the extras and the future and frees the record.
  void (*drop)(RawTask* task);
};

struct TaskExtras {
  queue::Extras extras;

  // Recorded once, by the first waker clone made on a worker or the first poll
  // that ends pending; never changed afterwards.
  bool has_pool() const;
  void record_pool(const std::shared_ptr<pool::QueueCore>& core);
  // The pool when it still exists; nullptr after it was released.
  std::shared_ptr<pool::QueueCore> upgrade_pool() const;
  // Identity of the recorded pool, for "same pool?" checks without upgrading.
  const pool::QueueCore* pool_key() const { return pool_key_; }

 private:
  std::atomic<uint8_t> pool_state_{0};  // 0 unset, 1 being written, 2 set
  std::weak_ptr<pool::QueueCore> remote_;
  const pool::QueueCore* pool_key_ = nullptr;
};

struct RawTask {
  std::atomic<size_t> refs{1};
  std::atomic<uint8_t> status{kScheduled};
  TaskExtras extras;
  const TaskVTable* vtable = nullptr;
};

namespace detail {
template <future::Future F>
struct FutureRecord final : RawTask {
  explicit FutureRecord(F f) : future(std::move(f)) {}
  F future;

  static bool poll(RawTask* t, future::Context& cx) {
    auto p = static_cast<FutureRecord*>(t)->future.poll(cx);
    return p.is_ready();
  }
  static void drop(RawTask* t) { delete static_cast<FutureRecord*>(t); }
  static constexpr TaskVTable kVTable{&FutureRecord::poll, &FutureRecord::drop};
};
}  // namespace detail

void acquire_ref(RawTask* task);
// Releases one reference; the last one frees the record.
void release_ref(RawTask* task);

// One counted reference to a task record; move-only.
class TaskCell {
 public:
  TaskCell() = default;
  // Adopts one reference the caller owns.
  static TaskCell adopt(RawTask* raw) { return TaskCell(raw); }
  // A new record holding `f`, with reference count 1 and status scheduled.
  template <future::Future F>
  static TaskCell create(F f, queue::Extras extras) {
    auto* rec = new detail::FutureRecord<F>(std::move(f));
    rec->extras.extras = std::move(extras);
    rec->vtable = &detail::FutureRecord<F>::kVTable;
    return TaskCell(rec);
  }

  TaskCell(TaskCell&& o) noexcept : raw_(std::exchange(o.raw_, nullptr)) {}
  TaskCell& operator=(TaskCell&& o) noexcept {
    if (this != &o) {
      reset();
      raw_ = std::exchange(o.raw_, nullptr);
    }
    return *this;
  }
  TaskCell(const TaskCell&) = delete;
  TaskCell& operator=(const TaskCell&) = delete;
  ~TaskCell() { reset(); }

  queue::Extras& mut_extras() { return raw_->extras.extras; }
  RawTask* get() const { return raw_; }
  // Gives the reference up to the caller.
  RawTask* into_raw() { return std::exchange(raw_, nullptr); }
  void reset() {
    if (RawTask* r = std::exchange(raw_, nullptr)) release_ref(r);
  }
  explicit operator bool() const { return raw_ != nullptr; }

 private:
  explicit TaskCell(RawTask* raw) : raw_(raw) {}
  RawTask* raw_ = nullptr;
};

// A waker over `task` that owns a new reference (`clone_raw` semantics: on a
// worker it also records the worker's pool when none is recorded yet).
future::Waker make_waker(RawTask* task);
// A raw waker over `task` that owns nothing; the runner's per-poll waker.
future::RawWaker borrowed_raw_waker(RawTask* task);

// Puts a woken task into a queue: the current worker's own queue when it runs
// on a worker of the task's pool, else the pool's global queue (waking a
// worker if needed); dropped when the pool is gone. `owned` passes the
// caller's reference on; otherwise a new one is taken.
void wake_task(RawTask* task, bool owned);

}  // namespace dwirl::task
