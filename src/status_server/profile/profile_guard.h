// The single profiling permit of the process and the guard that holds it for
// one profiling run (a CPU profile or a periodic heap profiling), so that two
// runs never overlap: the SIGPROF timer is process-wide, and so is the
// allocator's profiling state.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/result.h"

namespace vorn::status_server::profile {

inline constexpr const char* kAlreadyInProfiling = "Already in Profiling";

// One held permit of PROFILE_MUTEX; releasing it frees the permit. May be
// released on another thread than the one that took it (a coroutine resumes
// wherever the runtime puts it), which is why the lock is an atomic flag and
// not a std::mutex.
class ProfilePermit {
 public:
  ProfilePermit(ProfilePermit&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  ProfilePermit& operator=(ProfilePermit&& o) noexcept {
    if (this != &o) {
      release();
      flag_ = std::exchange(o.flag_, nullptr);
    }
    return *this;
  }
  ProfilePermit(const ProfilePermit&) = delete;
  ProfilePermit& operator=(const ProfilePermit&) = delete;
  ~ProfilePermit() { release(); }

 private:
  friend class ProfileMutex;
  explicit ProfilePermit(std::atomic<bool>* flag) : flag_(flag) {}
  void release() {
    if (flag_ != nullptr) flag_->store(false, std::memory_order_release);
    flag_ = nullptr;
  }
  std::atomic<bool>* flag_;
};

// A lock with one permit that is only ever tried, never waited for.
class ProfileMutex {
 public:
  // The permit when it is free at this instant; none otherwise.
  std::optional<ProfilePermit> try_lock() {
    bool expected = false;
    if (!held_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return std::nullopt;
    return ProfilePermit(&held_);
  }
  bool is_locked() const { return held_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> held_{false};
};

// PROFILE_MUTEX: the process's one profiling permit, made on first use.
ProfileMutex& profile_mutex();

// Completes with success when the profiling is to end, or with an error.
using StopFuture = boost::asio::awaitable<base::Status>;

// One running profile: the permit, the item the start step made (the running
// profiler, or nothing), the finish step and the stop future.
//
// Awaiting `run` waits for stop, then always runs finish on the item; a stop
// error wins over finish's outcome. A guard destroyed before that (its
// coroutine dropped) never runs finish: it destroys the item (which must stop
// whatever runs) and then frees the permit.
template <typename Item, typename R>
class ProfileGuard {
 public:
  using Finish = std::function<base::Result<R>(Item)>;

  // Tries the permit, then runs `start`. Busy: "Already in Profiling". A
  // start error is returned unchanged and frees the permit. Either way stop
  // is dropped unawaited.
  template <typename StartF>
  static base::Result<ProfileGuard> make(StartF start, Finish finish, StopFuture stop) {
    std::optional<ProfilePermit> permit = profile_mutex().try_lock();
    if (!permit) return base::Error(kAlreadyInProfiling);
    base::Result<Item> item = start();
    if (!item.ok()) return std::move(item).error();
    return ProfileGuard(std::move(*permit), std::move(item).value(), std::move(finish), std::move(stop));
  }

  ProfileGuard(ProfileGuard&&) noexcept = default;
  ProfileGuard& operator=(ProfileGuard&&) noexcept = default;
  ProfileGuard(const ProfileGuard&) = delete;
  ProfileGuard& operator=(const ProfileGuard&) = delete;

  // Takes the guard by value so it lives in the coroutine's frame: dropping
  // the coroutine drops the guard with it.
  static boost::asio::awaitable<base::Result<R>> run(ProfileGuard guard) {
    base::Status stopped = co_await std::move(*guard.stop_);
    guard.stop_.reset();
    Item item = std::move(*guard.item_);
    guard.item_.reset();
    Finish finish = std::move(guard.finish_);
    guard.finish_ = nullptr;
    base::Result<R> finished = finish(std::move(item));
    if (!stopped.ok()) co_return std::move(stopped).error();
    co_return finished;
  }

 private:
  ProfileGuard(ProfilePermit permit, Item item, Finish finish, StopFuture stop)
      : permit_(std::move(permit)),
        item_(std::move(item)),
        finish_(std::move(finish)),
        stop_(std::move(stop)) {}

  // Members go in reverse order: the stop future first, the item (stopping
  // the profiler) before the permit.
  ProfilePermit permit_;
  std::optional<Item> item_;
  Finish finish_;
  std::optional<StopFuture> stop_;
};

}  // namespace vorn::status_server::profile
