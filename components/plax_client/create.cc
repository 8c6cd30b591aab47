/*
 * Builds a ready placement client from an address, with or without a caller's configuration. The
 * short form turns the address into the only endpoint and passes on to the full form, which
 * creates a security manager, waits for RpcClient to connect and logs the wait. In the full form
 * the address serves only logs and error texts; the endpoints dialled come from the configuration.
 */
#include "plax_client/create.h"

#include "base/log.h"
#include "plax_client/rpc_client.h"

namespace plax_client {

std::string endpoint_from_addr(std::string_view addr) {
  constexpr std::string_view kScheme = "http://";
  if (addr.size() >= kScheme.size() && addr.substr(0, kScheme.size()) == kScheme) {
    return std::string(addr.substr(kScheme.size()));
  }
  return std::string(addr);
}

dwirl::future::Task<vorn::base::Result<std::unique_ptr<PlaxClient>>> create_plax_client(std::string addr) {
  Config config;
  config.endpoints = {endpoint_from_addr(addr)};
  co_return co_await create_plax_client(std::move(addr), std::move(config));
}

dwirl::future::Task<vorn::base::Result<std::unique_ptr<PlaxClient>>> create_plax_client(std::string addr,
                                                                                        Config config) {
  auto security = security::SecurityManager::create({});
  if (!security.ok()) {
    co_return std::move(security).error().context("Failed to create SecurityManager");
  }
  // The client's own records go to the discarding structured logger, so the
  // wait for the service is reported here, where it is seen.
  auto& log = vorn::base::log::target("vorn::plax_client");
  log.info("waiting for the placement service at {}", addr);
  RpcClientOptions options;
  // At least 1, since the callback divides by it; a setting of 0 thus logs every failure. It must
  // be read before config is moved below.
  const size_t every = std::max<size_t>(config.retry_log_every, 1);
  options.on_attempt_failed = [&log, addr, every](int64_t attempt, const Error& error) {
    // Attempts count from 0, so with every = 10 the warnings come at 0, 10 and 20 and report 1, 11
    // and 21 attempts.
    if (static_cast<uint64_t>(attempt) % every == 0) {
      log.warn("placement service at {} not ready after {} attempts: {}", addr, attempt + 1, error.to_string());
    }
  };
  auto client = co_await RpcClient::new_async(std::move(config), nullptr, std::move(security).value(),
                                              std::move(options));
  if (!client.ok()) {
    co_return vorn::base::Error(vorn::base::ErrorKind::kRemote, client.error().to_string())
        .context("Failed to create plax client, addr=" + addr);
  }
  log.info("connected to the placement service at {}, cluster id {}", addr, client.value()->get_cluster_id());
  co_return std::unique_ptr<PlaxClient>(std::move(client).value());
}

}  // namespace plax_client
