// A one-shot channel: one value from one sender to one receiver. Either end
// may go first; dropping the sender unsent tells the receiver that no value
// will come, and dropping the receiver releases a value already sent.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "dwirl/future/waker.h"

namespace dwirl::future {

namespace detail {
template <typename T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Waker waker;
};
}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // Hands `value` over and wakes the receiver; false (the value is dropped)
  // when the receiver is gone. Consumes the sender.
  bool send(T value) && {
    auto s = std::exchange(s_, nullptr);
    Waker w;
    {
      std::lock_guard lock(s->mu);
      if (s->receiver_gone) return false;
      s->value.emplace(std::move(value));
      s->sender_gone = true;
      w = std::move(s->waker);
    }
    std::move(w).wake();
    return true;
  }

  // True once the receiver is gone: a value sent now would be dropped.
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
      s_->sender_gone = true;
      w = std::move(s_->waker);
    }
    std::move(w).wake();
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

// A future of the value: nullopt when the sender went away without sending.
template <typename T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  Poll<std::optional<T>> poll(Context& cx) {
    std::lock_guard lock(s_->mu);
    if (s_->value) return Poll<std::optional<T>>::ready(std::exchange(s_->value, std::nullopt));
    if (s_->sender_gone) return Poll<std::optional<T>>::ready(std::nullopt);
    if (!s_->waker.will_wake(cx.waker())) s_->waker = cx.waker();
    return Pending;
  }

 private:
  void release() {
    if (!s_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_gone = true;
      dropped = std::exchange(s_->value, std::nullopt);
      s_->waker = Waker();
    }
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace dwirl::future
