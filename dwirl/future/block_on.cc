/*
 * Puts a thread to sleep until a waker fires, using a flag under a mutex and a condition variable.
 * The signal and each waker hold one reference to the shared state, and whoever releases the last
 * one deletes it.
 */
#include "dwirl/future/block_on.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace dwirl::future::detail {

// Shared between the signal and its wakers: a waker may outlive the executor.
struct ThreadSignal::State {
  std::atomic<size_t> refs{1};
  std::mutex mu;
  std::condition_variable cv;
  bool notified = false;
};

namespace {

using State = ThreadSignal::State;

void release(const void* p) {
  auto* s = static_cast<State*>(const_cast<void*>(p));
  if (s->refs.fetch_sub(1) == 1) delete s;
}
RawWaker clone(const void* p);
void wake_by_ref(const void* p) {
  auto* s = static_cast<State*>(const_cast<void*>(p));
  std::lock_guard lock(s->mu);
  s->notified = true;
  s->cv.notify_one();
}
void wake(const void* p) {
  // The reference goes last, since releasing it may delete the state that the wake uses.
  wake_by_ref(p);
  release(p);
}
constexpr RawWakerVTable kVTable{clone, wake, wake_by_ref, release};
RawWaker clone(const void* p) {
  static_cast<State*>(const_cast<void*>(p))->refs.fetch_add(1);
  return RawWaker{p, &kVTable};
}

}  // namespace

ThreadSignal::ThreadSignal() : state_(new State) {}
ThreadSignal::~ThreadSignal() { release(state_); }

Waker ThreadSignal::waker() const { return Waker::from_raw(clone(state_)); }

void ThreadSignal::wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->notified; });
  // Cleared under the lock, so several wakes before one wait count as a single wake.
  state_->notified = false;
}

}  // namespace dwirl::future::detail
