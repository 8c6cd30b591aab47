/*
 * Grants shared and exclusive holds in arrival order. Each request goes through park(), which
 * takes the lock on the spot or queues; releases and aborted waits then call grant_locked(), which
 * counts the new holders before they run. Handlers are collected under `mu_` and woken after it is
 * released.
 */
#include "vorn_system/async/rw_lock.h"

#include <algorithm>

namespace asio = boost::asio;

namespace vorn::system::async::detail {

asio::awaitable<void> RwLockCore::lock_read() { return acquire(false); }
asio::awaitable<void> RwLockCore::lock_write() { return acquire(true); }

bool RwLockCore::can_grant_locked(bool writer) const {
  return writer ? (!writer_ && readers_ == 0) : !writer_;
}

asio::awaitable<void> RwLockCore::acquire(bool writer) {
  throw_if_aborted(co_await asio::this_coro::cancellation_state);
  auto w = std::make_shared<Waiter>();
  w->writer = writer;
  auto ec = co_await suspend([&](WakeHandler h) { park(w, std::move(h)); });
  if (ec) throw_aborted();
}

void RwLockCore::park(const std::shared_ptr<Waiter>& w, WakeHandler h) {
  auto slot = h.slot();
  if (slot.is_connected()) {
    slot.assign([this, w](asio::cancellation_type) { cancel(w); });
  }
  {
    std::lock_guard lock(mu_);
    // Arrival order: nobody passes a waiter that is already queued.
    if (!waiters_.empty() || !can_grant_locked(w->writer)) {
      w->handler = std::move(h);
      waiters_.push_back(w);
      return;
    }
    w->queued = false;
    if (w->writer) {
      writer_ = true;
    } else {
      ++readers_;
    }
  }
  wake(std::move(h));
}

void RwLockCore::cancel(const std::shared_ptr<Waiter>& w) {
  std::deque<WakeHandler> granted;
  WakeHandler h;
  {
    std::lock_guard lock(mu_);
    // The grant came first: the hold is already counted, and the waiter wakes owning it.
    if (!w->queued) return;
    w->queued = false;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
    h = std::move(w->handler);
    // A writer that gave up may have been all that held back the readers
    // behind it.
    grant_locked(granted);
  }
  wake(std::move(h), asio::error::operation_aborted);
  for (auto& g : granted) wake(std::move(g));
}

void RwLockCore::grant_locked(std::deque<WakeHandler>& out) {
  // With reader, reader, writer, reader queued and the lock free, the first two are granted;
  // `readers_` is then 2, so the loop stops at the writer and the last reader stays behind it.
  while (!waiters_.empty() && can_grant_locked(waiters_.front()->writer)) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->queued = false;
    if (w->writer) {
      writer_ = true;
    } else {
      ++readers_;
    }
    out.push_back(std::move(w->handler));
    if (writer_) break;
  }
}

void RwLockCore::unlock_read() {
  std::deque<WakeHandler> granted;
  {
    std::lock_guard lock(mu_);
    // Going from 2 to 1 still keeps a writer at the front waiting; only the last reader out lets
    // it in.
    --readers_;
    grant_locked(granted);
  }
  for (auto& g : granted) wake(std::move(g));
}

void RwLockCore::unlock_write() {
  std::deque<WakeHandler> granted;
  {
    std::lock_guard lock(mu_);
    writer_ = false;
    grant_locked(granted);
  }
  for (auto& g : granted) wake(std::move(g));
}

}  // namespace vorn::system::async::detail
