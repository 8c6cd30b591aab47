/*
 * Gets a usable client by repeating a whole attempt: open a client, then wait on its channel until
 * it is READY or the wait runs out. An attempt reports failure as a value, which the loop logs
 * before it pauses on the caller's clock. Nothing carries over between attempts, and the first
 * success ends the loop.
 */
#include "meta/meta_service_server.h"

#include <fmt/format.h>

#include "base/log.h"
#include "vorn_grpc/client/channel_readiness.h"

namespace asio = boost::asio;

namespace vorn::meta {
namespace {

spdlog::logger& logger() { return base::log::target("vorn::meta::meta_service_server"); }

// One attempt: the client, or the text of what kept it from being usable.
asio::awaitable<base::Result<vorn::grpc::MetaServiceClient>> try_connect(const std::string& url) {
  auto client = vorn::grpc::MetaServiceClient::connect(url);
  if (!client.ok()) co_return std::move(client).error();
  vorn::grpc::ChannelReadiness readiness(client->channel());
  // The deadline is taken afresh here, so a slow attempt does not shorten the next one's five
  // seconds.
  const grpc_connectivity_state state =
      co_await readiness.wait(std::chrono::system_clock::now() + MetaServiceServer::kReadyWait);
  if (state != GRPC_CHANNEL_READY) {
    co_return base::Error(
        base::ErrorKind::kRemote,
        fmt::format("the channel to {} is {} (waited at most {} s for READY)", client->target(),
                    vorn::grpc::connectivity_state_name(state),
                    MetaServiceServer::kReadyWait.count()));
  }
  co_return std::move(client).value();
}

}  // namespace

asio::awaitable<base::Result<vorn::grpc::MetaServiceClient>> MetaServiceServer::get_client(
    std::string url, system::async::Clock& clock, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto client = co_await try_connect(url);
    if (client.ok()) {
      logger().info("Connected to MetaServiceCore gRPC Server at {}", url);
      co_return std::move(client).value();
    }
    logger().info("Failed to connect to server at {} (attempt {}/{}), err={}", url, attempt + 1,
                  attempts, client.error().message());
    // The pause also follows the last attempt: 30 failures mean 30 pauses. With `attempts` at 0 or
    // below, the error comes back without a try or a log line.
    co_await clock.sleep(kPause);
  }
  co_return base::Error(base::ErrorKind::kRemote, "exceed max attempts");
}

}  // namespace vorn::meta
