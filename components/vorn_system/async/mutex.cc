/*
 * Grants the lock to coroutines and blocked threads from one queue. An unlock that finds waiters
 * leaves `locked_` set and makes the first one the owner, so a newcomer cannot slip in between. A
 * coroutine then resumes through its handler, woken outside `mu_`, and a thread through the
 * condition variable.
 */
#include "vorn_system/async/mutex.h"

#include <algorithm>

#include "vorn_system/async/runtime_thread.h"

namespace asio = boost::asio;

namespace vorn::system::async::detail {

asio::awaitable<void> MutexCore::lock() {
  throw_if_aborted(co_await asio::this_coro::cancellation_state);
  if (try_lock()) co_return;
  auto w = std::make_shared<Waiter>();
  auto ec = co_await suspend([&](WakeHandler h) { park(w, std::move(h)); });
  if (ec) throw_aborted();
}

void MutexCore::park(const std::shared_ptr<Waiter>& w, WakeHandler h) {
  auto slot = h.slot();
  if (slot.is_connected()) {
    slot.assign([this, w](asio::cancellation_type) { cancel(w); });
  }
  {
    std::lock_guard lock(mu_);
    // Checked again under `mu_`: the holder may have unlocked since try_lock() failed, and then no
    // unlock would come to wake this waiter.
    if (locked_) {
      w->handler = std::move(h);
      waiters_.push_back(w);
      return;
    }
    locked_ = true;
    w->queued = false;
  }
  wake(std::move(h));
}

void MutexCore::cancel(const std::shared_ptr<Waiter>& w) {
  WakeHandler h;
  {
    std::lock_guard lock(mu_);
    // The grant came first, so the waiter owns the lock and its handler is already taken.
    if (!w->queued) return;
    w->queued = false;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
    h = std::move(w->handler);
  }
  wake(std::move(h), asio::error::operation_aborted);
}

void MutexCore::blocking_lock() {
  debug_check_blocking_allowed("Mutex::blocking_lock");
  std::unique_lock lock(mu_);
  if (!locked_) {
    locked_ = true;
    return;
  }
  auto w = std::make_shared<Waiter>();
  waiters_.push_back(w);
  // A notify wakes every blocked thread, so each looks at its own flag; `locked_` is already set
  // for the one granted.
  granted_cv_.wait(lock, [&] { return w->granted; });
}

bool MutexCore::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void MutexCore::unlock() {
  WakeHandler h;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock stays held: it passes to the first waiter.
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->queued = false;
    w->granted = true;
    if (!w->handler) {
      // Notified under the lock: the waiter's record and this condition
      // variable must not be touched after it may have returned.
      granted_cv_.notify_all();
      return;
    }
    h = std::move(w->handler);
  }
  wake(std::move(h));
}

}  // namespace vorn::system::async::detail
