// A watch channel that carries only a version number: the sender advances
// it, receivers wait until it differs from the one they last saw or until
// the sender is gone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "dwirl/future/waker.h"

namespace dwirl::future {

namespace detail {
struct WatchState {
  std::mutex mu;
  uint64_t version = 0;
  bool sender_gone = false;
  size_t receivers = 0;
  std::map<uint64_t, Waker> waiters;
  uint64_t next_waiter = 0;

  void wake_all_locked(std::vector<Waker>& out) {
    for (auto& [id, w] : waiters) out.push_back(std::move(w));
    waiters.clear();
  }
};
}  // namespace detail

class WatchReceiver;

// A future ready once the receiver's version is out of date or the sender
// is gone; both end the wait the same way. It owns its receiver.
class WatchChanged {
 public:
  explicit WatchChanged(std::shared_ptr<detail::WatchState> s, uint64_t seen);
  WatchChanged(WatchChanged&& o) noexcept;
  WatchChanged(const WatchChanged&) = delete;
  WatchChanged& operator=(const WatchChanged&) = delete;
  WatchChanged& operator=(WatchChanged&&) = delete;
  ~WatchChanged();

  Poll<void> poll(Context& cx);

 private:
  std::shared_ptr<detail::WatchState> s_;
  uint64_t seen_;
  std::optional<uint64_t> waiter_;
};

// Copyable; copies are receivers of their own.
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    ++s_->receivers;
    seen_ = s_->version;
  }
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.s_) { seen_ = o.seen_; }
  WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  WatchReceiver& operator=(WatchReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      seen_ = o.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { release(); }

  // A wait that starts from the version current now (a fresh receiver).
  WatchChanged changed_from_now() const {
    std::lock_guard lock(s_->mu);
    return WatchChanged(s_, s_->version);
  }
  uint64_t version() const {
    std::lock_guard lock(s_->mu);
    return s_->version;
  }

 private:
  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    --s_->receivers;
  }
  std::shared_ptr<detail::WatchState> s_;
  uint64_t seen_ = 0;
};

class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender& operator=(WatchSender&&) = delete;
  ~WatchSender() {
    if (!s_) return;
    std::vector<Waker> wake;
    {
      std::lock_guard lock(s_->mu);
      s_->sender_gone = true;
      s_->wake_all_locked(wake);
    }
    for (auto& w : wake) std::move(w).wake();
  }

  // Advances the version and wakes every waiter.
  void send() {
    std::vector<Waker> wake;
    {
      std::lock_guard lock(s_->mu);
      ++s_->version;
      s_->wake_all_locked(wake);
    }
    for (auto& w : wake) std::move(w).wake();
  }
  // Receivers and pending waits alive now.
  size_t receiver_count() const {
    std::lock_guard lock(s_->mu);
    return s_->receivers;
  }

 private:
  std::shared_ptr<detail::WatchState> s_;
};

// Version 0.
inline std::pair<WatchSender, WatchReceiver> watch_channel() {
  auto s = std::make_shared<detail::WatchState>();
  WatchReceiver rx(s);
  return {WatchSender(std::move(s)), std::move(rx)};
}

inline WatchChanged::WatchChanged(std::shared_ptr<detail::WatchState> s, uint64_t seen)
    : s_(std::move(s)), seen_(seen) {
  ++s_->receivers;  // the caller holds mu
}
inline WatchChanged::WatchChanged(WatchChanged&& o) noexcept
    : s_(std::move(o.s_)), seen_(o.seen_), waiter_(std::exchange(o.waiter_, std::nullopt)) {}
inline WatchChanged::~WatchChanged() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  if (waiter_) s_->waiters.erase(*waiter_);
  --s_->receivers;
}
inline Poll<void> WatchChanged::poll(Context& cx) {
  std::lock_guard lock(s_->mu);
  if (s_->version != seen_ || s_->sender_gone) {
    if (waiter_) s_->waiters.erase(*waiter_);
    waiter_.reset();
    return Poll<void>::ready();
  }
  if (!waiter_) waiter_ = s_->next_waiter++;
  s_->waiters[*waiter_] = cx.waker();
  return Pending;
}

}  // namespace dwirl::future
