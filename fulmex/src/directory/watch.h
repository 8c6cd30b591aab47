// The types of meta-file watching: the callback a reader registers and the
// subscription that keeps the registration alive.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace fulmex::directory {

// A shared callable without arguments or result; copies share one callable.
// It may be called on a thread of the directory layer, so it must be safe to
// call from any thread.
class WatchCallback {
 public:
  // `fn` must be callable (not empty).
  explicit WatchCallback(std::function<void()> fn)
      : fn_(std::make_shared<const std::function<void()>>(std::move(fn))) {}

  void operator()() const { (*fn_)(); }
  // True when both copies share the same callable.
  bool same_as(const WatchCallback& other) const { return fn_ == other.fn_; }

 private:
  std::shared_ptr<const std::function<void()>> fn_;
};

// Owns one registration of a callback: while it exists the callback is
// called after every change of the watched file; destroying it ends the
// registration. Move-only. A default-constructed subscription registers
// nothing.
class WatchSubscription {
 public:
  WatchSubscription() = default;
  // `unregister` runs once, when the subscription is destroyed.
  explicit WatchSubscription(std::function<void()> unregister)
      : unregister_(std::move(unregister)) {}
  // Holds the only strong reference to `registration`; whoever calls the
  // callback holds it weakly, so releasing it here ends the registration.
  explicit WatchSubscription(std::shared_ptr<const void> registration)
      : registration_(std::move(registration)) {}
  WatchSubscription(WatchSubscription&& other) noexcept
      : unregister_(std::exchange(other.unregister_, nullptr)),
        registration_(std::move(other.registration_)) {}
  WatchSubscription& operator=(WatchSubscription&& other) noexcept {
    if (this != &other) {
      end();
      unregister_ = std::exchange(other.unregister_, nullptr);
      registration_ = std::move(other.registration_);
    }
    return *this;
  }
  WatchSubscription(const WatchSubscription&) = delete;
  WatchSubscription& operator=(const WatchSubscription&) = delete;
  ~WatchSubscription() { end(); }

 private:
  void end() {
    if (unregister_) std::exchange(unregister_, nullptr)();
    registration_.reset();
  }
  std::function<void()> unregister_;
  std::shared_ptr<const void> registration_;
};

}  // namespace fulmex::directory
