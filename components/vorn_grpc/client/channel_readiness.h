// Waiting, without blocking the runtime, for a gRPC channel to be able to take
// a call.
//
// gRPC reports connectivity changes only through a completion queue, so each
// `ChannelReadiness` owns one queue and one thread that drains it; the thread
// never runs caller code: it posts each completion to the waiting coroutine's
// own executor.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>

namespace vorn::grpc {

class ChannelReadiness {
 public:
  // `channel` must stay usable for the life of this object (it is shared).
  explicit ChannelReadiness(std::shared_ptr<::grpc::Channel> channel);
  // Requires that no `wait` is pending (callers keep this object alive for the
  // length of their wait, so that holds when the last owner lets go).
  ~ChannelReadiness();
  ChannelReadiness(const ChannelReadiness&) = delete;
  ChannelReadiness& operator=(const ChannelReadiness&) = delete;

  // Asks the channel to connect and waits until it is READY, has failed
  // (TRANSIENT_FAILURE or SHUTDOWN), or `deadline` passes; gives the state it
  // saw last. Runs on the awaiting coroutine's executor.
  boost::asio::awaitable<grpc_connectivity_state> wait(
      std::chrono::system_clock::time_point deadline);

 private:
  void drain();

  std::shared_ptr<::grpc::Channel> channel_;
  ::grpc::CompletionQueue cq_;
  std::thread thread_;
};

// The state's name for messages: "IDLE", "CONNECTING", "READY", ...
const char* connectivity_state_name(grpc_connectivity_state state);

}  // namespace vorn::grpc
