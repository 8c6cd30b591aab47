// An async read-write lock around a value (the shard writer manager, read by
// status calls and written by shard adds and removes). Waiters are served in
// arrival order: a waiting writer holds back readers that come after it, so
// a stream of readers cannot starve it; consecutive readers share the lock.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "vorn_system/async/detail/wake.h"

namespace vorn::system::async {

namespace detail {

class RwLockCore {
 public:
  RwLockCore() = default;
  RwLockCore(const RwLockCore&) = delete;
  RwLockCore& operator=(const RwLockCore&) = delete;

  // Suspend until held in the mode; an abort throws the aborted-wait error
  // without the lock.
  boost::asio::awaitable<void> lock_read();
  boost::asio::awaitable<void> lock_write();
  // Preconditions: held in that mode by the caller.
  void unlock_read();
  void unlock_write();

 private:
  struct Waiter {
    bool writer;
    WakeHandler handler;
    bool queued = true;
  };

  boost::asio::awaitable<void> acquire(bool writer);
  void park(const std::shared_ptr<Waiter>& w, WakeHandler h);
  void cancel(const std::shared_ptr<Waiter>& w);
  bool can_grant_locked(bool writer) const;
  // Grants the lock to the waiters at the front that can have it now; their
  // handlers are appended to `out` to be woken after the lock is released.
  void grant_locked(std::deque<WakeHandler>& out);

  std::mutex mu_;
  size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace detail

template <typename T>
class RwLock;

// Shared access until destroyed; move-only. Valid while its lock lives.
template <typename T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&&) = delete;
  ReadGuard(const ReadGuard&) = delete;
  ~ReadGuard() {
    if (l_) l_->core_.unlock_read();
  }
  const T& operator*() const { return l_->value_; }
  const T* operator->() const { return &l_->value_; }

 private:
  friend class RwLock<T>;
  explicit ReadGuard(RwLock<T>* l) : l_(l) {}
  RwLock<T>* l_;
};

// Exclusive access until destroyed; move-only. Valid while its lock lives.
template <typename T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&&) = delete;
  WriteGuard(const WriteGuard&) = delete;
  ~WriteGuard() {
    if (l_) l_->core_.unlock_write();
  }
  T& operator*() const { return l_->value_; }
  T* operator->() const { return &l_->value_; }

 private:
  friend class RwLock<T>;
  explicit WriteGuard(RwLock<T>* l) : l_(l) {}
  RwLock<T>* l_;
};

// Precondition: outlives every guard and every waiter.
template <typename T>
class RwLock {
 public:
  explicit RwLock(T value = T()) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  boost::asio::awaitable<ReadGuard<T>> read() {
    co_await core_.lock_read();
    co_return ReadGuard<T>(this);
  }
  boost::asio::awaitable<WriteGuard<T>> write() {
    co_await core_.lock_write();
    co_return WriteGuard<T>(this);
  }

 private:
  friend class ReadGuard<T>;
  friend class WriteGuard<T>;
  detail::RwLockCore core_;
  T value_;
};

}  // namespace vorn::system::async
