#include "plax_client/create.h"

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
  auto client = co_await RpcClient::new_async(std::move(config), nullptr, std::move(security).value());
  if (!client.ok()) {
    co_return vorn::base::Error(vorn::base::ErrorKind::kRemote, client.error().to_string())
        .context("Failed to create plax client, addr=" + addr);
  }
  co_return std::unique_ptr<PlaxClient>(std::move(client).value());
}

}  // namespace plax_client
