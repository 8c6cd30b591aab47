#include "fulmex/src/directory/watch_callback_list.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "fulmex/common/io_error.h"
#include "fulmex/src/directory/directory_thread.h"

namespace fulmex::directory {

namespace {

spdlog::logger& logger() {
  return vorn::base::log::target("fulmex::directory::watch_event_router");
}

// Runs on the "watch-callbacks" thread. An exception must not leave the
// thread (that would end the process): it stops the calls and leaves the
// producer uncompleted, which the waiter sees as kCallbackPanicked.
void call_all(std::vector<WatchCallback> callbacks, ResultProducer<void> producer) {
  enter_directory_thread("watch-callbacks");
  bool all_returned = false;
  try {
    for (const WatchCallback& callback : callbacks) callback();
    all_returned = true;
  } catch (const std::exception& e) {
    logger().error("A watch callback failed: {}", e.what());
  } catch (...) {
    logger().error("A watch callback failed with a non-standard exception");
  }
  // Released before completing, so a waiter that sees the result knows no
  // callback is still held by this thread.
  callbacks.clear();
  if (all_returned) std::move(producer).complete({});
}

}  // namespace

WatchSubscription WatchCallbackList::subscribe(WatchCallback callback) {
  auto registration = std::make_shared<const WatchCallback>(std::move(callback));
  {
    std::lock_guard lock(mu_);
    router_.push_back(registration);
  }
  return WatchSubscription(std::shared_ptr<const void>(std::move(registration)));
}

FutureResult<void> WatchCallbackList::broadcast() {
  std::vector<WatchCallback> callbacks;
  {
    std::lock_guard lock(mu_);
    size_t i = 0;
    while (i < router_.size()) {
      if (std::shared_ptr<const WatchCallback> live = router_[i].lock()) {
        callbacks.push_back(*live);
        ++i;
      } else {
        // Swap-remove, then look at the entry moved into this place.
        router_[i] = std::move(router_.back());
        router_.pop_back();
      }
    }
  }
  auto [result, producer] = FutureResult<void>::create(kCallbackPanicked);
  if (callbacks.empty()) {
    std::move(producer).complete({});
    return std::move(result);
  }
  try {
    std::thread(call_all, std::move(callbacks), std::move(producer)).detach();
  } catch (const std::system_error& e) {
    // The producer went down with the thread's arguments: the result fails.
    logger().error("Failed to spawn thread to call watch callbacks. Cause: {}",
                   common::IoError::from_errno(e.code().value()).debug_string());
  }
  return std::move(result);
}

size_t WatchCallbackList::num_entries() const {
  std::lock_guard lock(mu_);
  return router_.size();
}

}  // namespace fulmex::directory
