#include "vorn_system/async/byte_budget.h"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

namespace asio = boost::asio;

namespace vorn::system::async {

void ByteCredit::release() {
  if (!budget_) return;
  std::exchange(budget_, nullptr)->give_back(std::exchange(bytes_, 0));
}

std::shared_ptr<ByteBudget> ByteBudget::create(std::size_t capacity) {
  // A zero budget is a programming error: only oversized requests, one at a
  // time, could ever pass.
  if (capacity == 0) std::abort();
  return std::shared_ptr<ByteBudget>(new ByteBudget(capacity));
}

std::optional<ByteCredit> ByteBudget::try_acquire(std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || !fits_locked(bytes)) return std::nullopt;
  take_locked(bytes);
  return ByteCredit(shared_from_this(), bytes);
}

asio::awaitable<ByteCredit> ByteBudget::acquire(std::size_t bytes) {
  detail::throw_if_aborted(co_await asio::this_coro::cancellation_state);
  if (std::optional<ByteCredit> now = try_acquire(bytes)) co_return std::move(*now);
  auto w = std::make_shared<Waiter>();
  w->bytes = bytes;
  auto self = shared_from_this();
  auto ec = co_await detail::suspend([&](detail::WakeHandler h) { self->park(w, std::move(h)); });
  // A grant and an abort that cross: the grant won, and the credit given
  // goes back as the abort unwinds past it at the task's next wait.
  if (ec) detail::throw_aborted();
  co_return std::move(w->credit);
}

ByteCredit ByteBudget::take(std::size_t bytes) {
  std::lock_guard lock(mu_);
  take_locked(bytes);
  return ByteCredit(shared_from_this(), bytes);
}

std::size_t ByteBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t ByteBudget::peak_held() const {
  std::lock_guard lock(mu_);
  return peak_;
}

void ByteBudget::take_locked(std::size_t bytes) {
  held_ += bytes;
  peak_ = std::max(peak_, held_);
}

void ByteBudget::park(const std::shared_ptr<Waiter>& w, detail::WakeHandler h) {
  auto slot = h.slot();
  if (slot.is_connected()) {
    slot.assign([self = shared_from_this(), w](asio::cancellation_type) { self->cancel(w); });
  }
  {
    std::lock_guard lock(mu_);
    // Room may have come back between the failed try and here.
    if (!waiters_.empty() || !fits_locked(w->bytes)) {
      w->handler = std::move(h);
      waiters_.push_back(w);
      return;
    }
    take_locked(w->bytes);
    w->queued = false;
    w->credit = ByteCredit(shared_from_this(), w->bytes);
  }
  detail::wake(std::move(h));
}

void ByteBudget::cancel(const std::shared_ptr<Waiter>& w) {
  detail::WakeHandler h;
  std::deque<detail::WakeHandler> granted;
  {
    std::lock_guard lock(mu_);
    if (!w->queued) return;
    w->queued = false;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
    h = std::move(w->handler);
    // A large request at the front may have held back smaller ones that fit.
    grant_locked(granted);
  }
  detail::wake(std::move(h), asio::error::operation_aborted);
  for (auto& g : granted) detail::wake(std::move(g));
}

void ByteBudget::give_back(std::size_t bytes) {
  std::deque<detail::WakeHandler> granted;
  {
    std::lock_guard lock(mu_);
    held_ -= std::min(bytes, held_);
    grant_locked(granted);
  }
  for (auto& g : granted) detail::wake(std::move(g));
}

void ByteBudget::grant_locked(std::deque<detail::WakeHandler>& out) {
  while (!waiters_.empty() && fits_locked(waiters_.front()->bytes)) {
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    take_locked(w->bytes);
    w->queued = false;
    w->credit = ByteCredit(shared_from_this(), w->bytes);
    out.push_back(std::move(w->handler));
  }
}

}  // namespace vorn::system::async
