// A placement client on a fake service for the operation tests, with short
// call deadlines and pauses, and readers of what the fake recorded and of
// the request histogram. The including test includes
// "testing/fake_plax/fake_plax.h" first (library headers stay off testing/).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/hex.h"
#include "dwirl/future/block_on.h"
#include "plax_client/rpc_client.h"
#include "vorn_system/prometheus/registry.h"
#include "vorn_system/prometheus/text_encoder.h"

namespace plax_client::testing {

using namespace std::chrono_literals;

struct FakeAndClient {
  std::unique_ptr<vorn::testing::FakePlax> fake;
  std::unique_ptr<RpcClient> client;
};

// Cluster 7; every unary call gets `timing`.
inline FakeAndClient start_client(CallTiming timing = {300ms, 20ms}) {
  FakeAndClient out;
  vorn::testing::FakePlaxOptions options;
  options.cluster_id = 7;
  auto fake = vorn::testing::FakePlax::start(options);
  EXPECT_TRUE(fake.ok());
  if (!fake.ok()) return out;
  out.fake = std::move(fake).value();
  Config config;
  config.endpoints = {out.fake->endpoint()};
  config.retry_interval = 10ms;
  config.retry_max_count = 20;
  RpcClientOptions ro;
  ro.timing = timing;
  auto security = security::SecurityManager::create({}).value();
  auto client = dwirl::future::block_on(RpcClient::new_async(config, nullptr, security, ro));
  EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().debug());
  if (client.ok()) out.client = std::move(client).value();
  return out;
}

// The hex of the request bodies that arrived on `path`, in order.
inline std::vector<std::string> requests_on(const vorn::testing::FakePlax& fake, std::string_view path) {
  std::vector<std::string> out;
  for (const auto& c : fake.calls()) {
    if (c.path == path) out.push_back(vorn::codec::hex_lower(c.request));
  }
  return out;
}

inline std::string metrics_text() {
  auto families = vorn::system::prometheus::default_registry().gather();
  std::string out;
  EXPECT_TRUE(vorn::system::prometheus::encode_text(families, out).ok());
  return out;
}

// The observation count of one duration label, read from the registry text
// (0 before the family's first use).
inline uint64_t observations(std::string_view label) {
  const std::string text = metrics_text();
  const std::string key = "quaro_plax_request_duration_seconds_count{type=\"" + std::string(label) + "\"} ";
  const size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + key.size()));
}

}  // namespace plax_client::testing
