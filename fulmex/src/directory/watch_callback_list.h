// `WatchCallbackList`: the registrations of meta-file callbacks and the
// calls made after a change.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "fulmex/src/directory/watch.h"
#include "fulmex/src/error/future_result.h"

namespace fulmex::directory {

// The failure text of a broadcast whose callbacks did not all return.
inline constexpr const char* kCallbackPanicked = "One of the callback panicked.";

// Thread-safe. The list holds registrations weakly: each subscription owns
// its registration, so dropping a subscription unregisters without touching
// the list; the dead entry is removed by the next broadcast. Not copyable.
class WatchCallbackList {
 public:
  WatchCallbackList() = default;
  WatchCallbackList(const WatchCallbackList&) = delete;
  WatchCallbackList& operator=(const WatchCallbackList&) = delete;

  // Registers `callback` for every broadcast that starts after this call,
  // for as long as the returned subscription lives.
  WatchSubscription subscribe(WatchCallback callback);

  // Calls every live callback once, in registration order (as far as the
  // removal of dead entries keeps it), on one new "watch-callbacks" thread,
  // never on the calling thread and never under the list's lock. The result
  // completes with success once all have returned; it is already complete
  // when there is no live callback (no thread is started then). If a callback
  // throws, the ones after it are not called and the result fails with
  // SystemError kCallbackPanicked; so does a thread that cannot be started.
  FutureResult<void> broadcast();

  // How many entries the list holds, dead ones included (diagnostics).
  size_t num_entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<const WatchCallback>> router_;  // guarded by mu_
};

}  // namespace fulmex::directory
