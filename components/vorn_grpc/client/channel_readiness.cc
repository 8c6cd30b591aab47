#include "vorn_grpc/client/channel_readiness.h"

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/completion_queue.h>

namespace asio = boost::asio;

namespace vorn::grpc {
namespace {

using StateChanged = asio::any_completion_handler<void(bool)>;

// One pending NotifyOnStateChange; the queue's tag. `executor` is the waiting
// coroutine's, tracked so the runtime does not run out of work meanwhile.
struct Notification {
  StateChanged handler;
  asio::any_io_executor executor;
  // Set once the notification is complete, read before the drain thread
  // touches it. gRPC's queue already orders the two threads, but through
  // locks a race checker cannot see (its libraries are not instrumented);
  // this pair makes the hand-off visible and costs one atomic.
  std::atomic<bool> published{false};
};

// The queue that every channel's state notifications arrive on, and the thread
// that hands them to their waiters. Never destroyed: notifications may still
// be pending when static destructors run.
class NotificationQueue {
 public:
  static ::grpc::CompletionQueue& get() {
    static NotificationQueue* queue = new NotificationQueue();
    return queue->cq_;
  }

 private:
  NotificationQueue() : thread_([this] { drain(); }) { thread_.detach(); }

  void drain() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
      std::unique_ptr<Notification> n(static_cast<Notification*>(tag));
      (void)n->published.load(std::memory_order_acquire);
      // Once the handler has run, the waiter may finish and its runtime be
      // destroyed at once, so this thread must hold no counted work after the
      // post: the tracked executor travels inside the handler and ends on the
      // runtime's own thread, and the post itself goes through an untracked
      // copy.
      auto target = asio::prefer(n->executor, asio::execution::outstanding_work.untracked);
      asio::post(target, [h = std::move(n->handler), work = std::move(n->executor), ok]() mutable {
        std::move(h)(ok);
      });
    }
  }

  ::grpc::CompletionQueue cq_;
  std::thread thread_;
};

bool settled(grpc_connectivity_state s) {
  return s == GRPC_CHANNEL_READY || s == GRPC_CHANNEL_TRANSIENT_FAILURE ||
         s == GRPC_CHANNEL_SHUTDOWN;
}

}  // namespace

const char* connectivity_state_name(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "UNKNOWN";
}

ChannelReadiness::ChannelReadiness(std::shared_ptr<::grpc::Channel> channel)
    : channel_(std::move(channel)) {}

asio::awaitable<grpc_connectivity_state> ChannelReadiness::wait(
    std::chrono::system_clock::time_point deadline) {
  const asio::any_io_executor executor = asio::prefer(
      co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
  grpc_connectivity_state state = channel_->GetState(/*try_to_connect=*/true);
  while (!settled(state) && std::chrono::system_clock::now() < deadline) {
    // `changed` is false when the deadline passed without a change.
    bool changed = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this, state, deadline, &executor](StateChanged handler) {
          auto* n = new Notification{std::move(handler), executor};
          n->published.store(true, std::memory_order_release);
          channel_->NotifyOnStateChange(state, deadline, &NotificationQueue::get(), n);
        },
        asio::use_awaitable);
    state = channel_->GetState(/*try_to_connect=*/true);
    if (!changed) break;
  }
  co_return state;
}

}  // namespace vorn::grpc
