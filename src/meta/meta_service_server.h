// The connector: a meta-service client whose channel is connected, opened
// anew for every caller (the node opens one per shard registration,
// compaction, import and heartbeat).
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vorn_grpc/client/meta_service_client.h"
#include "vorn_system/async/clock.h"

namespace vorn::meta {

// Only a namespace for the connector; it holds nothing between calls.
struct MetaServiceServer {
  static constexpr int kMaxAttempts = 30;
  // An attempt that has not seen the channel READY by then has failed: the
  // client's connect is lazy, so without the wait an unreachable service
  // would pass for a connected one.
  static constexpr std::chrono::seconds kReadyWait{5};
  static constexpr std::chrono::seconds kPause{1};

  // Opens a client to `url` ("http://host:port") and waits for its channel
  // to be READY, up to 30 attempts with a one-second pause after each failed
  // one (a timer wait on `clock`: the thread goes on running other tasks).
  // Logs "Connected to MetaServiceCore gRPC Server at {url}" on success and
  // "Failed to connect to server at {url} (attempt {n}/30), err={text}" for
  // each failed attempt, a URL that is no endpoint included; after the
  // thirtieth fails with "exceed max attempts". The client keeps the call
  // deadline of meta_service_client.h. `attempts` bounds the tries for a
  // caller that retries by itself (and looks the leader up again before).
  static boost::asio::awaitable<base::Result<vorn::grpc::MetaServiceClient>> get_client(
      std::string url, system::async::Clock& clock = system::async::steady_clock(),
      int attempts = kMaxAttempts);
};

}  // namespace vorn::meta
