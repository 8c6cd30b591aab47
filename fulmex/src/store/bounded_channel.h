// A bounded single-producer, single-consumer channel between a store writer
// and its compressor thread. Either side can close it: closing the sending
// side lets the receiver drain what is queued (or drop it, when abandoned);
// closing the receiving side makes every send, pending or later, fail.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace fulmex::store {

template <typename T>
class BoundedChannel {
 public:
  // Precondition: capacity > 0.
  explicit BoundedChannel(size_t capacity) : capacity_(capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Queues `item`, waiting without a time limit while the queue is full
  // (once full, until it is down to one item). False (the item dropped)
  // once the receiver has closed.
  bool send(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!receiver_closed_ && queue_.size() >= capacity_) {
      sender_waiting_ = true;
      not_full_.wait(lock, [&] { return receiver_closed_ || queue_.size() < capacity_; });
      sender_waiting_ = false;
    }
    if (receiver_closed_) return false;
    queue_.push_back(std::move(item));
    const bool wake = receiver_waiting_;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    return true;
  }

  // The next item, waiting while the queue is empty and the sender open.
  // Nothing once the sender has closed and the queue is drained, or at once
  // when the sender abandoned the channel.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!sender_closed_ && queue_.empty()) {
      receiver_waiting_ = true;
      not_empty_.wait(lock, [&] { return sender_closed_ || !queue_.empty(); });
      receiver_waiting_ = false;
    }
    if (abandoned_ || queue_.empty()) return std::nullopt;
    // Built in place: g++ 12 misreads a moved variant temporary here as
    // uninitialized.
    std::optional<T> item(std::in_place, std::move(queue_.front()));
    queue_.pop_front();
    // A waiting sender is woken only once the queue is down to one item:
    // waking it for every freed slot costs a thread switch per block, as
    // much as compressing the block, while one queued item still keeps
    // this side busy until the sender has refilled.
    const bool wake = sender_waiting_ && queue_.size() <= 1;
    lock.unlock();
    if (wake) not_full_.notify_one();
    return item;
  }

  // The sender is done; `abandon` also drops whatever is still queued.
  void close_sender(bool abandon) {
    std::lock_guard<std::mutex> lock(mu_);
    sender_closed_ = true;
    abandoned_ = abandoned_ || abandon;
    not_empty_.notify_all();
  }
  // The receiver is gone: queued items are dropped, senders are released.
  void close_receiver() {
    std::lock_guard<std::mutex> lock(mu_);
    receiver_closed_ = true;
    queue_.clear();
    not_full_.notify_all();
  }
  bool abandoned() const {
    std::lock_guard<std::mutex> lock(mu_);
    return abandoned_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> queue_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  bool abandoned_ = false;
  bool sender_waiting_ = false;
  bool receiver_waiting_ = false;
};

}  // namespace fulmex::store
