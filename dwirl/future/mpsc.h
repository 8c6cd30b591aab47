// A bounded multi-producer, single-consumer channel.
//
// At most `capacity` values wait in it. A sender whose value finds no room
// waits, in arrival order, until the receiver takes one. The channel closes
// for the receiver when the last sender is gone (values still queued are
// received first), and for the senders when the receiver is gone or closes:
// queued values are dropped and every waiting sender fails.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "dwirl/future/waker.h"

namespace dwirl::future {

namespace detail {

struct MpscWaiter {
  uint64_t id;
  Waker waker;
  bool notified = false;  // woken for a freed place and not yet back
};

template <typename T>
struct MpscState {
  explicit MpscState(size_t cap) : capacity(cap) {}

  // Wakes the first waiter not yet woken. Called with `mu` held; returns the
  // waker to fire once it is released.
  Waker notify_one_locked() {
    for (auto& w : waiters) {
      if (!w.notified) {
        w.notified = true;
        return w.waker;
      }
    }
    return {};
  }

  const size_t capacity;
  std::mutex mu;
  std::deque<T> queue;
  size_t senders = 1;
  bool closed = false;  // receiver gone or closed
  Waker receiver_waker;
  std::list<MpscWaiter> waiters;
  uint64_t next_waiter = 0;
};

}  // namespace detail

template <typename T>
class MpscSender;

// The future of one send: true once the value is queued, false when the
// channel closed first (the value is then dropped). Dropped while waiting,
// it gives up its place without sending.
template <typename T>
class MpscSend {
 public:
  MpscSend(MpscSender<T> sender, T value) : sender_(std::move(sender)), value_(std::move(value)) {}
  MpscSend(MpscSend&&) noexcept = default;
  MpscSend(const MpscSend&) = delete;
  MpscSend& operator=(const MpscSend&) = delete;
  MpscSend& operator=(MpscSend&&) = delete;
  ~MpscSend() { leave(); }

  Poll<bool> poll(Context& cx) {
    auto& s = *sender_.s_;
    Waker wake_rx;
    {
      std::lock_guard lock(s.mu);
      if (s.closed) {
        leave_locked(s);
        value_.reset();
        return Poll<bool>::ready(false);
      }
      if (s.queue.size() >= s.capacity) {
        if (!waiter_) {
          waiter_ = s.waiters.insert(s.waiters.end(), {s.next_waiter++, cx.waker(), false});
        } else {
          (*waiter_)->notified = false;
          if (!(*waiter_)->waker.will_wake(cx.waker())) (*waiter_)->waker = cx.waker();
        }
        return Pending;
      }
      s.queue.push_back(std::move(*value_));
      value_.reset();
      if (waiter_) {
        s.waiters.erase(*waiter_);
        waiter_.reset();
      }
      wake_rx = s.receiver_waker;
    }
    wake_rx.wake_by_ref();
    return Poll<bool>::ready(true);
  }

 private:
  void leave() {
    if (!waiter_ || !sender_.s_) return;
    Waker next;
    {
      std::lock_guard lock(sender_.s_->mu);
      next = leave_locked(*sender_.s_);
    }
    next.wake_by_ref();
  }
  // A waiter woken for a place it does not take passes the wake on.
  Waker leave_locked(detail::MpscState<T>& s) {
    if (!waiter_) return {};
    const bool notified = (*waiter_)->notified;
    s.waiters.erase(*waiter_);
    waiter_.reset();
    return notified && !s.closed ? s.notify_one_locked() : Waker();
  }

  MpscSender<T> sender_;
  std::optional<T> value_;
  std::optional<typename std::list<detail::MpscWaiter>::iterator> waiter_;
};

// Copyable; the channel closes for the receiver when the last copy is gone.
template <typename T>
class MpscSender {
 public:
  explicit MpscSender(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {}
  MpscSender(const MpscSender& o) : s_(o.s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  MpscSender(MpscSender&& o) noexcept : s_(std::move(o.s_)) {}
  MpscSender& operator=(const MpscSender& o) {
    if (this != &o) *this = MpscSender(o);
    return *this;
  }
  MpscSender& operator=(MpscSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~MpscSender() { release(); }

  // A lazy send: nothing is queued before its first poll. The future holds
  // its own copy of this sender.
  MpscSend<T> send(T value) const { return MpscSend<T>(*this, std::move(value)); }

  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

 private:
  friend class MpscSend<T>;
  void release() {
    if (!s_) return;
    Waker w;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->senders == 0) w = std::move(s_->receiver_waker);
    }
    std::move(w).wake();
    s_.reset();
  }
  std::shared_ptr<detail::MpscState<T>> s_;
};

enum class TryRecv { kValue, kEmpty, kClosed };

template <typename T>
class MpscReceiver {
 public:
  explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {}
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  MpscReceiver(const MpscReceiver&) = delete;
  MpscReceiver& operator=(const MpscReceiver&) = delete;
  ~MpscReceiver() { close(); }

  // Takes the oldest value without waiting. kEmpty: none now, senders left;
  // kClosed: none and never again.
  TryRecv try_recv(std::optional<T>& out) {
    Waker next;
    {
      std::lock_guard lock(s_->mu);
      if (s_->queue.empty()) return s_->senders == 0 || s_->closed ? TryRecv::kClosed : TryRecv::kEmpty;
      out.emplace(std::move(s_->queue.front()));
      s_->queue.pop_front();
      next = s_->notify_one_locked();
    }
    next.wake_by_ref();
    return TryRecv::kValue;
  }

  // As try_recv; on kEmpty it also keeps the context's waker, fired by the
  // next send or by the last sender's going.
  TryRecv poll_recv(Context& cx, std::optional<T>& out) {
    const TryRecv r = try_recv(out);
    if (r != TryRecv::kEmpty) return r;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_waker.will_wake(cx.waker())) s_->receiver_waker = cx.waker();
    }
    return try_recv(out);  // a send between the two locks is not missed
  }

  // Closes the channel for the senders: queued values are dropped (outside
  // the lock) and waiting senders fail. Idempotent.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    std::vector<Waker> waiting;
    {
      std::lock_guard lock(s_->mu);
      s_->closed = true;
      dropped.swap(s_->queue);
      // Entries stay: each waiting send removes its own when it sees the close.
      for (auto& w : s_->waiters) waiting.push_back(w.waker);
      s_->receiver_waker = Waker();
    }
    for (auto& w : waiting) w.wake_by_ref();
  }

  size_t len() const {
    std::lock_guard lock(s_->mu);
    return s_->queue.size();
  }

 private:
  std::shared_ptr<detail::MpscState<T>> s_;
};

// Precondition: capacity >= 1.
template <typename T>
std::pair<MpscSender<T>, MpscReceiver<T>> bounded_channel(size_t capacity) {
  auto s = std::make_shared<detail::MpscState<T>>(capacity);
  return {MpscSender<T>(s), MpscReceiver<T>(s)};
}

}  // namespace dwirl::future
