// Waiting, without blocking the runtime, for a gRPC channel to be able to take
// a call.
//
// gRPC reports connectivity changes only through a completion queue. One
// process-wide queue, drained by one thread started on first use, serves every
// channel (clients are opened per shard, compaction and import, so a queue and
// thread per client would add up); the thread never runs caller code: it
// posts each completion to the waiting coroutine's own executor.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/channel.h>

namespace vorn::grpc {

class ChannelReadiness {
 public:
  // `channel` must stay usable for the life of this object (it is shared).
  explicit ChannelReadiness(std::shared_ptr<::grpc::Channel> channel);
  ChannelReadiness(const ChannelReadiness&) = delete;
  ChannelReadiness& operator=(const ChannelReadiness&) = delete;

  // Asks the channel to connect and waits until it is READY, has failed
  // (TRANSIENT_FAILURE or SHUTDOWN), or `deadline` passes; gives the state it
  // saw last. Runs on the awaiting coroutine's executor.
  boost::asio::awaitable<grpc_connectivity_state> wait(
      std::chrono::system_clock::time_point deadline);

 private:
  std::shared_ptr<::grpc::Channel> channel_;
};

// The state's name for messages: "IDLE", "CONNECTING", "READY", ...
const char* connectivity_state_name(grpc_connectivity_state state);

}  // namespace vorn::grpc
