/*
 * Bounds how many coroutines hold a turn at once and serves the rest first come, first served.
 * take() suspends through park(), which grants a turn at once or queues the handler; a destroyed
 * Turn calls give_back(), which passes the turn on or lowers held_. The counts, the queue and
 * closed_ are shared under mu_. Handlers are moved out under that lock and woken after it is
 * released.
 */
#include "worker/task_turns.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

namespace asio = boost::asio;

namespace vorn::worker {

using system::async::detail::WakeHandler;

// A moved-from Turn has a null turns_, so one turn is given back once however often it was moved.
TaskTurns::Turn::~Turn() {
  if (turns_) turns_->give_back();
}

std::shared_ptr<TaskTurns> TaskTurns::create(size_t turns,
                                             std::shared_ptr<system::prometheus::IntGauge> held_gauge) {
  // No turn at all would leave every task waiting for good.
  if (turns == 0) std::abort();
  return std::shared_ptr<TaskTurns>(new TaskTurns(turns, std::move(held_gauge)));
}

void TaskTurns::count_held(int64_t change) {
  if (change > 0) {
    ++held_;
  } else {
    --held_;
  }
  if (held_gauge_) held_gauge_->add(change);
}

asio::awaitable<std::optional<TaskTurns::Turn>> TaskTurns::take() {
  system::async::detail::throw_if_aborted(co_await asio::this_coro::cancellation_state);
  // Keeps this object alive across the suspension, since park() and its cancellation handler use a
  // raw this.
  std::shared_ptr<TaskTurns> self = shared_from_this();
  auto w = std::make_shared<Waiter>();
  boost::system::error_code ec =
      co_await system::async::detail::suspend([&](WakeHandler h) { park(w, std::move(h)); });
  if (ec) system::async::detail::throw_aborted();
  // Woken without error and without a grant means closed.
  if (!w->granted) co_return std::nullopt;
  co_return Turn(std::move(self));
}

std::optional<TaskTurns::Turn> TaskTurns::try_take() {
  std::lock_guard lock(mu_);
  if (closed_ || held_ == turns_ || !waiters_.empty()) return std::nullopt;
  count_held(+1);
  return Turn(shared_from_this());
}

void TaskTurns::park(const std::shared_ptr<Waiter>& w, WakeHandler h) {
  auto slot = h.slot();
  // The slot must be set up while h is still here; below it is moved into the queue or woken.
  if (slot.is_connected()) {
    slot.assign([this, w](asio::cancellation_type) { cancel(w); });
  }
  {
    std::lock_guard lock(mu_);
    if (!closed_ && (held_ == turns_ || !waiters_.empty())) {
      w->handler = std::move(h);
      waiters_.push_back(w);
      return;
    }
    // Makes a late cancel() return early. After a close granted stays false, so take() gives
    // nullopt.
    w->queued = false;
    if (!closed_) {
      count_held(+1);
      w->granted = true;
    }
  }
  system::async::detail::wake(std::move(h));
}

void TaskTurns::cancel(const std::shared_ptr<Waiter>& w) {
  WakeHandler h;
  {
    std::lock_guard lock(mu_);
    // Granted or woken by close before the abort came: the waiter resumes
    // with what it was given.
    if (!w->queued) return;
    w->queued = false;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
    h = std::move(w->handler);
  }
  system::async::detail::wake(std::move(h), asio::error::operation_aborted);
}

void TaskTurns::give_back() {
  WakeHandler h;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      count_held(-1);
      return;
    }
    // The turn passes straight to the longest waiter: held_ stays.
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    w->queued = false;
    w->granted = true;
    h = std::move(w->handler);
  }
  system::async::detail::wake(std::move(h));
}

void TaskTurns::close() {
  // Collected first so that no handler is woken while mu_ is held.
  std::vector<WakeHandler> woken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& w : waiters_) {
      w->queued = false;
      woken.push_back(std::move(w->handler));
    }
    waiters_.clear();
  }
  for (auto& h : woken) system::async::detail::wake(std::move(h));
}

size_t TaskTurns::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t TaskTurns::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace vorn::worker
