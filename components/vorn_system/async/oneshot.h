// One value handed from one task to another once: stop signals and single
// replies. A channel of one entry whose only sender is used up by its send.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vorn_system/async/channel.h"

namespace vorn::system::async {

template <typename T>
class OneshotSender {
 public:
  explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}

  // Hands `value` over without waiting and uses the sender up; fails with
  // the value when the receiver is gone. Precondition: not sent before.
  base::Result<void, T> send(T value) {
    auto r = tx_->try_send(std::move(value));
    tx_.reset();
    if (!r.ok()) return std::move(r).error().value;
    return {};
  }

 private:
  std::optional<Sender<T>> tx_;
};

template <typename T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}

  // The value, waiting for it; nullopt when the sender went away without
  // sending. An abort throws the aborted-wait error.
  boost::asio::awaitable<std::optional<T>> recv() { return rx_.recv(); }

  // The value if it is there, else kEmpty, or kClosed for a sender gone.
  base::Result<T, TryRecvError> try_recv() { return rx_.try_recv(); }

 private:
  Receiver<T> rx_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = channel<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace vorn::system::async
