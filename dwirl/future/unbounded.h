// An unbounded multi-producer, single-consumer queue.
//
// A send never waits: it queues the value at once, or fails (giving the value
// back) when the receiver is gone. The queue ends for the receiver when the
// last sender is gone, after every value still queued has been received.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "dwirl/future/waker.h"

namespace dwirl::future {

namespace detail {

template <typename T>
struct UnboundedState {
  std::mutex mu;
  std::deque<T> queue;
  size_t senders = 1;
  bool receiver_gone = false;
  Waker receiver_waker;
};

}  // namespace detail

// Copyable; the queue ends for the receiver when the last copy is gone.
template <typename T>
class UnboundedSender {
 public:
  explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> s) : s_(std::move(s)) {}
  UnboundedSender(const UnboundedSender& o) : s_(o.s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  UnboundedSender(UnboundedSender&& o) noexcept : s_(std::move(o.s_)) {}
  UnboundedSender& operator=(const UnboundedSender& o) {
    if (this != &o) *this = UnboundedSender(o);
    return *this;
  }
  UnboundedSender& operator=(UnboundedSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~UnboundedSender() { release(); }

  // Queues `value`; when the receiver is gone the value comes back instead.
  std::optional<T> send(T value) const {
    Waker wake;
    {
      std::lock_guard lock(s_->mu);
      if (s_->receiver_gone) return std::optional<T>(std::move(value));
      s_->queue.push_back(std::move(value));
      wake = std::move(s_->receiver_waker);
    }
    std::move(wake).wake();
    return std::nullopt;
  }

  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->receiver_gone;
  }

 private:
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
  std::shared_ptr<detail::UnboundedState<T>> s_;
};

enum class UnboundedRecv { kValue, kEmpty, kEnded };

template <typename T>
class UnboundedReceiver {
 public:
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> s) : s_(std::move(s)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&&) = delete;
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
  // Later sends fail; values still queued are dropped outside the lock.
  ~UnboundedReceiver() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_gone = true;
      dropped.swap(s_->queue);
      s_->receiver_waker = Waker();
    }
  }

  using Recv = UnboundedRecv;

  // The oldest value, or kEmpty (the context's waker is kept and fired by the
  // next send or the last sender's going), or kEnded (none and never again).
  // Values are taken from the shared queue a batch at a time, so a busy
  // receiver takes the senders' lock once per batch, not once per value.
  Recv poll_recv(Context& cx, std::optional<T>& out) {
    if (local_.empty()) {
      std::lock_guard lock(s_->mu);
      if (s_->queue.empty()) {
        if (s_->senders == 0) return Recv::kEnded;
        if (!s_->receiver_waker.will_wake(cx.waker())) s_->receiver_waker = cx.waker();
        return Recv::kEmpty;
      }
      local_.swap(s_->queue);
    }
    out.emplace(std::move(local_.front()));
    local_.pop_front();
    return Recv::kValue;
  }

  size_t len() const {
    std::lock_guard lock(s_->mu);
    return s_->queue.size() + local_.size();
  }

 private:
  std::shared_ptr<detail::UnboundedState<T>> s_;
  std::deque<T> local_;  // taken from the shared queue, not yet received
};

template <typename T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

}  // namespace dwirl::future
