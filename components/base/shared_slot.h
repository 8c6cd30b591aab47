// `SharedSlot<T>`: one shared_ptr that threads load and replace at once.
//
// A short mutex guards only the copy or the swap of the handle, so a load
// never waits for whatever the writer did to build its new value, and the
// value a replace displaces is released after the swap, outside the lock, by
// whichever holder lets go of it last. (libstdc++ 12's
// std::atomic<std::shared_ptr> is a spin lock as well, but its load releases
// that lock with relaxed ordering: a data race under the memory model, which
// ThreadSanitizer reports.)
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vorn::base {

template <typename T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<T> first) : current_(std::move(first)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  // A handle to the current value.
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return current_;
  }
  // Installs `next` and gives the value it displaced.
  std::shared_ptr<T> exchange(std::shared_ptr<T> next) {
    std::lock_guard lock(mu_);
    current_.swap(next);
    return next;
  }
  // Installs `next`; the displaced value is released outside the lock.
  void store(std::shared_ptr<T> next) { (void)exchange(std::move(next)); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> current_;  // guarded by mu_
};

}  // namespace vorn::base
