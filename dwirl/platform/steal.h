// Work-stealing building blocks: a per-worker deque (its owner pushes and pops
// at the newest end, thieves take from the oldest end) and an unbounded
// multi-producer multi-consumer injector queue.
//
// Both sit on a short mutex. Thieves only try the lock: a held lock is
// reported as `Steal::kRetry` instead of blocking, which is the contention
// signal the pops loop on. Owners and pushers take the lock; every critical
// section is a handful of pointer moves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace dwirl::platform {

template <typename T>
struct Steal {
  enum Kind { kEmpty, kSuccess, kRetry };
  Kind kind = kEmpty;
  std::optional<T> task;

  static Steal empty() { return {kEmpty, std::nullopt}; }
  static Steal retry() { return {kRetry, std::nullopt}; }
  static Steal success(T t) { return {kSuccess, std::move(t)}; }
  bool is_retry() const { return kind == kRetry; }
};

namespace detail {
template <typename T>
struct Shelf {
  std::mutex mu;
  std::deque<T> items;  // front = oldest
};
}  // namespace detail

template <typename T>
class StealDeque;

// A thief's handle on one worker's deque; copyable, shareable across threads.
template <typename T>
class Stealer {
 public:
  // Moves the oldest task out and up to ⌊(n-1)/2⌋ of the next oldest (n being
  // the victim's length) into `dest`, capped at `limit` tasks in all; returns
  // the first. `dest` must be the calling thread's own deque.
  Steal<T> steal_batch_and_pop(StealDeque<T>& dest, size_t limit) const;
  bool is_empty() const {
    std::lock_guard lock(shelf_->mu);
    return shelf_->items.empty();
  }

 private:
  friend class StealDeque<T>;
  explicit Stealer(std::shared_ptr<detail::Shelf<T>> s) : shelf_(std::move(s)) {}
  std::shared_ptr<detail::Shelf<T>> shelf_;
};

// A worker's own deque. Push and pop only from the owning thread.
template <typename T>
class StealDeque {
 public:
  StealDeque() : shelf_(std::make_shared<detail::Shelf<T>>()) {}

  void push(T t) {
    std::lock_guard lock(shelf_->mu);
    shelf_->items.push_back(std::move(t));
  }
  // Newest first.
  std::optional<T> pop() {
    std::lock_guard lock(shelf_->mu);
    if (shelf_->items.empty()) return std::nullopt;
    T t = std::move(shelf_->items.back());
    shelf_->items.pop_back();
    return t;
  }
  bool is_empty() const {
    std::lock_guard lock(shelf_->mu);
    return shelf_->items.empty();
  }
  size_t len() const {
    std::lock_guard lock(shelf_->mu);
    return shelf_->items.size();
  }
  Stealer<T> stealer() const { return Stealer<T>(shelf_); }

 private:
  friend class Stealer<T>;
  template <typename>
  friend class Injector;
  // Appends already-ordered tasks (oldest first) as the newest.
  template <typename It>
  void push_range(It first, It last) {
    std::lock_guard lock(shelf_->mu);
    for (; first != last; ++first) shelf_->items.push_back(std::move(*first));
  }
  std::shared_ptr<detail::Shelf<T>> shelf_;
};

template <typename T>
Steal<T> Stealer<T>::steal_batch_and_pop(StealDeque<T>& dest, size_t limit) const {
  std::deque<T> moved;
  std::optional<T> first;
  {
    std::unique_lock lock(shelf_->mu, std::try_to_lock);
    if (!lock.owns_lock()) return Steal<T>::retry();
    auto& items = shelf_->items;
    if (items.empty()) return Steal<T>::empty();
    const size_t n = items.size();
    const size_t extra = std::min((n - 1) / 2, limit > 0 ? limit - 1 : 0);
    first.emplace(std::move(items.front()));
    items.pop_front();
    for (size_t i = 0; i < extra; ++i) {
      moved.push_back(std::move(items.front()));
      items.pop_front();
    }
  }
  // The victim's lock is released before the thief's own is taken, so two
  // workers stealing from each other cannot deadlock.
  dest.push_range(moved.begin(), moved.end());
  return Steal<T>::success(std::move(*first));
}

// The unbounded shared queue every worker of a pool takes from; FIFO.
template <typename T>
class Injector {
 public:
  void push(T t) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(t));
  }
  // Takes the oldest task, and moves up to `limit - 1` of the next oldest into
  // `dest` (the calling worker's own deque).
  Steal<T> steal_batch_and_pop(StealDeque<T>& dest, size_t limit) {
    std::deque<T> moved;
    std::optional<T> first;
    {
      std::unique_lock lock(mu_, std::try_to_lock);
      if (!lock.owns_lock()) return Steal<T>::retry();
      if (items_.empty()) return Steal<T>::empty();
      first.emplace(std::move(items_.front()));
      items_.pop_front();
      const size_t extra = std::min(items_.size(), limit > 0 ? limit - 1 : 0);
      for (size_t i = 0; i < extra; ++i) {
        moved.push_back(std::move(items_.front()));
        items_.pop_front();
      }
    }
    dest.push_range(moved.begin(), moved.end());
    return Steal<T>::success(std::move(*first));
  }
  // Moves up to `limit` tasks into `dest` without taking one out; reports
  // whether any moved.
  Steal<bool> steal_batch(StealDeque<T>& dest, size_t limit) {
    std::deque<T> moved;
    {
      std::unique_lock lock(mu_, std::try_to_lock);
      if (!lock.owns_lock()) return Steal<bool>::retry();
      if (items_.empty()) return Steal<bool>::empty();
      const size_t n = std::min(items_.size(), limit);
      for (size_t i = 0; i < n; ++i) {
        moved.push_back(std::move(items_.front()));
        items_.pop_front();
      }
    }
    dest.push_range(moved.begin(), moved.end());
    return Steal<bool>::success(true);
  }
  bool is_empty() const {
    std::lock_guard lock(mu_);
    return items_.empty();
  }
  size_t len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
};

}  // namespace dwirl::platform
