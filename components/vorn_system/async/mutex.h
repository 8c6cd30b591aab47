// An async mutex around a value, for data shared between tasks and
// blocking-pool jobs (a fragment shared by its upload task and its finalize
// job). Coroutines wait by suspending; blocking-pool threads wait with
// blocking_lock() on a condition variable. Unlock hands the lock straight to
// the longest waiter of either kind, so neither kind can starve the other.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "vorn_system/async/detail/wake.h"

namespace vorn::system::async {

namespace detail {

// The lock without the value. Waiters are served first come, first served.
class MutexCore {
 public:
  MutexCore() = default;
  MutexCore(const MutexCore&) = delete;
  MutexCore& operator=(const MutexCore&) = delete;

  // Suspends until the lock is held. An abort throws the aborted-wait error
  // without the lock.
  boost::asio::awaitable<void> lock();
  // Blocks the calling thread until the lock is held. Precondition: not a
  // runtime thread (checked in debug builds).
  void blocking_lock();
  bool try_lock();
  // Precondition: held by the caller.
  void unlock();

 private:
  struct Waiter {
    WakeHandler handler;  // empty for a blocked thread
    bool queued = true;
    bool granted = false;
  };

  void park(const std::shared_ptr<Waiter>& w, WakeHandler h);
  void cancel(const std::shared_ptr<Waiter>& w);

  std::mutex mu_;
  std::condition_variable granted_cv_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace detail

template <typename T>
class Mutex;

// Holds the lock until destroyed; move-only. Valid while its mutex lives.
template <typename T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&&) = delete;
  MutexGuard(const MutexGuard&) = delete;
  ~MutexGuard() {
    if (m_) m_->core_.unlock();
  }

  T& operator*() const { return m_->value_; }
  T* operator->() const { return &m_->value_; }

 private:
  friend class Mutex<T>;
  explicit MutexGuard(Mutex<T>* m) : m_(m) {}
  Mutex<T>* m_;
};

// Precondition: outlives every guard and every waiter.
template <typename T>
class Mutex {
 public:
  explicit Mutex(T value = T()) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // From a coroutine: suspends until the lock is held.
  boost::asio::awaitable<MutexGuard<T>> lock() {
    co_await core_.lock();
    co_return MutexGuard<T>(this);
  }
  // From a blocking-pool (or plain) thread, never a runtime thread.
  MutexGuard<T> blocking_lock() {
    core_.blocking_lock();
    return MutexGuard<T>(this);
  }
  std::optional<MutexGuard<T>> try_lock() {
    if (!core_.try_lock()) return std::nullopt;
    return MutexGuard<T>(this);
  }

 private:
  friend class MutexGuard<T>;
  detail::MutexCore core_;
  T value_;
};

}  // namespace vorn::system::async
