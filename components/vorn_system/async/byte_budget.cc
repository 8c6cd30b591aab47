#include "vorn_system/async/byte_budget.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <unordered_set>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

namespace asio = boost::asio;

namespace vorn::system::async {

struct ParkedHere;

// A parked request. Its handler owns the parked coroutine, and through it
// the task's frames: whoever moves the handler out decides whether the task
// resumes (posted to its runtime) or is destroyed (its runtime ending).
struct ByteBudget::Waiter {
  std::size_t bytes = 0;
  // In the budget's queue; guarded by the budget's mutex.
  bool queued = false;
  // Filled when granted. Held here rather than made on resumption, so that
  // a waiter whose task is destroyed before it resumes gives it back.
  ByteCredit credit;
  std::weak_ptr<ByteBudget> budget;
  // The parked requests of the waiter's runtime; guards `handler`.
  std::shared_ptr<ParkedHere> home;
  detail::WakeHandler handler;
};

// The requests parked by the tasks of one runtime, across every budget.
struct ParkedHere {
  std::mutex mu;
  std::condition_variable posted;
  bool ended = false;
  // Wakes being posted right now, outside `mu`: the runtime's end waits for
  // them, so that none posts into a runtime that is gone.
  int posting = 0;
  std::unordered_set<std::shared_ptr<ByteBudget::Waiter>> waiters;
};

// Lives in the runtime (an Asio service): its shutdown, when the runtime
// ends, drops the requests still parked there, which nothing else would
// ever resume or destroy.
class ByteBudget::ContextWaits final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ContextWaits(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), here_(std::make_shared<ParkedHere>()) {}

  const std::shared_ptr<ParkedHere>& here() const { return here_; }

 private:
  void shutdown() override {
    std::unordered_set<std::shared_ptr<Waiter>> left;
    {
      std::unique_lock lock(here_->mu);
      here_->ended = true;
      here_->posted.wait(lock, [&] { return here_->posting == 0; });
      left.swap(here_->waiters);
    }
    for (const std::shared_ptr<Waiter>& w : left) {
      if (std::shared_ptr<ByteBudget> b = w->budget.lock()) b->forget(w);
    }
    // Once ended, nothing else touches a handler: destroying them here
    // destroys the parked tasks with the rest of the runtime's work.
    for (const std::shared_ptr<Waiter>& w : left) {
      detail::WakeHandler gone = std::move(w->handler);
    }
  }

  std::shared_ptr<ParkedHere> here_;
};

asio::execution_context::id ByteBudget::ContextWaits::id;

namespace {

// Resumes `w` on its runtime with `ec`, unless the runtime has ended; then
// its shutdown destroys the waiter's task instead.
void deliver(const std::shared_ptr<ByteBudget::Waiter>& w, boost::system::error_code ec = {}) {
  ParkedHere& home = *w->home;
  detail::WakeHandler h;
  {
    std::lock_guard lock(home.mu);
    if (home.ended) return;
    home.waiters.erase(w);
    h = std::move(w->handler);
    ++home.posting;
  }
  detail::wake(std::move(h), ec);
  std::lock_guard lock(home.mu);
  if (--home.posting == 0) home.posted.notify_all();
}

}  // namespace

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
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>();
  w->bytes = bytes;
  w->budget = weak_from_this();
  w->home = asio::use_service<ContextWaits>(asio::query(ex, asio::execution::context)).here();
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

std::size_t ByteBudget::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

std::size_t ByteBudget::parked_total() const {
  std::lock_guard lock(mu_);
  return parked_total_;
}

std::size_t ByteBudget::peak_requests() const {
  std::lock_guard lock(mu_);
  return peak_requests_;
}

void ByteBudget::reset_peak_requests() {
  std::lock_guard lock(mu_);
  peak_requests_ = credits_ + waiters_.size();
}

void ByteBudget::take_locked(std::size_t bytes) {
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  ++credits_;
  note_requests_locked();
}

void ByteBudget::note_requests_locked() { peak_requests_ = std::max(peak_requests_, credits_ + waiters_.size()); }

void ByteBudget::park(const std::shared_ptr<Waiter>& w, detail::WakeHandler h) {
  auto slot = h.slot();
  {
    // Published to the runtime before the queue: a grant may come at once.
    std::lock_guard lock(w->home->mu);
    w->handler = std::move(h);
    w->home->waiters.insert(w);
  }
  if (slot.is_connected()) {
    slot.assign([self = shared_from_this(), w](asio::cancellation_type) { self->cancel(w); });
  }
  {
    std::lock_guard lock(mu_);
    // Room may have come back between the failed try and here.
    if (!waiters_.empty() || !fits_locked(w->bytes)) {
      w->queued = true;
      waiters_.push_back(w);
      ++parked_total_;
      note_requests_locked();
      return;
    }
    take_locked(w->bytes);
    w->credit = ByteCredit(shared_from_this(), w->bytes);
  }
  deliver(w);
}

void ByteBudget::cancel(const std::shared_ptr<Waiter>& w) {
  if (unqueue(w)) deliver(w, asio::error::operation_aborted);
}

void ByteBudget::forget(const std::shared_ptr<Waiter>& w) { unqueue(w); }

bool ByteBudget::unqueue(const std::shared_ptr<Waiter>& w) {
  std::deque<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mu_);
    if (!w->queued) return false;
    w->queued = false;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
    // A large request at the front may have held back smaller ones that fit.
    grant_locked(granted);
  }
  for (auto& g : granted) deliver(g);
  return true;
}

void ByteBudget::give_back(std::size_t bytes) {
  std::deque<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mu_);
    held_ -= std::min(bytes, held_);
    credits_ -= std::min<std::size_t>(credits_, 1);
    grant_locked(granted);
  }
  for (auto& g : granted) deliver(g);
}

void ByteBudget::grant_locked(std::deque<std::shared_ptr<Waiter>>& out) {
  while (!waiters_.empty() && fits_locked(waiters_.front()->bytes)) {
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    take_locked(w->bytes);
    w->queued = false;
    w->credit = ByteCredit(shared_from_this(), w->bytes);
    out.push_back(std::move(w));
  }
}

}  // namespace vorn::system::async
