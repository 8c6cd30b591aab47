// The placement client end to end against the fake service on loopback:
// start-up that waits for the service, timestamps across a killed stream and
// a restarted service, and a release that leaves no thread behind.
#include "plax_client/rpc_client.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "dwirl/future/asio_bridge.h"
#include "dwirl/future/block_on.h"
#include "plax_client/create.h"
#include "plax_client/metrics.h"
#include "plax_client/test_util.h"
#include "testing/runtime/eventually.h"
#include "testing/fake_plax/fake_plax.h"
#include "testing/ports/ports.h"
#include "testing/runtime/test_runtime.h"
#include "testing/threads/thread_names.h"

namespace plax_client {
namespace {

using namespace std::chrono_literals;
using vorn::testing::eventually;
using vorn::testing::threads_named;
using vorn::testing::FakePlax;
using vorn::testing::FakePlaxOptions;
namespace df = dwirl::future;

using Created = vorn::base::Result<std::unique_ptr<PlaxClient>>;

std::unique_ptr<FakePlax> start_fake(int port) {
  FakePlaxOptions options;
  options.port = port;
  auto fake = FakePlax::start(options);
  EXPECT_TRUE(fake.ok()) << fake.error().to_string();
  return fake.ok() ? std::move(fake).value() : nullptr;
}

// get_tso until one succeeds: a call made while the connection is being
// replaced fails at once (oracle failures are not retried).
std::optional<TimeStamp> tso_within(const PlaxClient& client, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    auto got = df::block_on(client.get_tso());
    if (got.ok()) return got.value();
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

Config quick_config(const std::string& endpoint) {
  Config c;
  c.endpoints = {endpoint};
  c.retry_interval = 100ms;
  return c;
}

TEST(RpcClientEndToEnd, WaitsForTheServiceThenServesTimestampsAcrossFaultsAndEndsItsThreads) {
  testing::CaptureScope logs;
  // Held, not merely found free: while the client waits for a service that
  // is not there, no other test's server may start on the port and answer.
  auto hold = vorn::testing::PortHold::take_free();
  ASSERT_TRUE(hold.ok()) << hold.error().to_string();
  const int port = hold->port();
  const std::string addr = "http://127.0.0.1:" + std::to_string(port);
  auto created = std::async(std::launch::async, [addr] { return df::block_on(create_plax_client(addr)); });

  // Nothing listens: construction keeps waiting.
  EXPECT_EQ(created.wait_for(1500ms), std::future_status::timeout);
  hold->release();
  auto fake = start_fake(port);
  ASSERT_NE(fake, nullptr);
  ASSERT_EQ(created.wait_for(60s), std::future_status::ready);
  Created result = created.get();
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  std::unique_ptr<PlaxClient> client = std::move(result).value();
  EXPECT_EQ(client->get_cluster_id(), fake->cluster_id());

  for (const char* name : {"plax-0", "plaxmonitor-0", "tso-worker", "timer"}) {
    // A new thread names itself once it runs.
    EXPECT_TRUE(eventually([name] { return threads_named(name) >= 1; })) << name;
  }
  auto first = df::block_on(client->get_tso());
  ASSERT_TRUE(first.ok()) << first.error().debug();

  // A killed Tso stream: the watcher reconnects and timestamps go on rising.
  const uint64_t tso_streams = fake->streams_opened(vorn::testing::kTsoPath);
  EXPECT_EQ(fake->streams_open(vorn::testing::kTsoPath), 1u);
  EXPECT_EQ(fake->kill_streams(vorn::testing::kTsoPath, {vorn::grpc::GrpcCode::kUnavailable, "killed", {}}), 1u);
  // The oracle notices the broken stream at its next request, which fails.
  auto after_kill = tso_within(*client, 60s);
  ASSERT_TRUE(after_kill) << logs.capture->dump();
  EXPECT_GT(fake->streams_opened(vorn::testing::kTsoPath), tso_streams);
  EXPECT_EQ(logs.capture->count("TSO stream is closed, reconnect to PLAX"), 1u);
  EXPECT_GT(*after_kill, first.value());

  // The service stops and comes back on the same port.
  fake->stop();
  fake = start_fake(port);
  ASSERT_NE(fake, nullptr);
  auto after_restart = tso_within(*client, 60s);
  ASSERT_TRUE(after_restart) << "no timestamp within 60 s of the restart";
  EXPECT_TRUE(eventually([&] { return fake->streams_open(vorn::testing::kRegionHeartbeatPath) == 1; }));
  EXPECT_TRUE(eventually([&] { return fake->streams_open(vorn::testing::kReportBucketsPath) == 1; }));
  EXPECT_TRUE(eventually([&] { return fake->streams_open(vorn::testing::kAcquireTokenBucketsPath) == 1; }));

  // Awaited straight from an Asio coroutine.
  vorn::testing::TestRuntime rt{2};
  auto from_asio = rt.run([](const PlaxClient* c) -> boost::asio::awaitable<std::optional<TsoResult>> {
    co_return co_await df::await_future(c->get_tso());
  }(client.get()));
  ASSERT_TRUE(from_asio.has_value() && from_asio->has_value());
  const TsoResult& asio_got = **from_asio;
  ASSERT_TRUE(asio_got.ok()) << asio_got.error().debug();
  EXPECT_GT(asio_got.value(), *after_restart);

  client.reset();
  EXPECT_TRUE(eventually([] {
    return threads_named("plax-0") == 0 && threads_named("plaxmonitor-0") == 0 && threads_named("tso-worker") == 0;
  })) << "plax-0 " << threads_named("plax-0") << ", plaxmonitor-0 " << threads_named("plaxmonitor-0")
      << ", tso-worker " << threads_named("tso-worker");
  EXPECT_TRUE(eventually([&] { return fake->streams_open(vorn::testing::kTsoPath) == 0; }));
}

// batch_get_tso: an unanswered request ends after its one 2-second attempt
// (no second request, no "tso" record); an answered one reserves `count`
// timestamps ending at the answer and records exactly once.
TEST(RpcClientTso, BatchTimesOutAfterOneAttemptAndRecordsOnlySuccesses) {
  auto fake = start_fake(0);
  ASSERT_NE(fake, nullptr);
  Created created = df::block_on(create_plax_client("http://127.0.0.1:" + std::to_string(fake->port())));
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  std::unique_ptr<PlaxClient> client = std::move(created).value();
  const prom::Histogram& tso = PLAX_REQUEST_HISTOGRAM_VEC().tso;
  const uint64_t recorded = tso.sample_count();

  fake->hold_tso_answers();
  const size_t sent = fake->tso_requests().size();
  const auto begun = std::chrono::steady_clock::now();
  auto late = df::block_on(client->batch_get_tso(3));
  const auto waited = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(late.ok());
  const auto* other = late.error().get_if<Error::Other>();
  ASSERT_NE(other, nullptr) << late.error().debug();
  EXPECT_TRUE(other->message.ends_with("get timestamp timeout")) << other->message;
  EXPECT_GE(waited, 1900ms);  // the attempt's deadline, less the timer's tick
  EXPECT_LT(waited, 60s);
  EXPECT_EQ(fake->tso_requests().size(), sent + 1);
  EXPECT_EQ(tso.sample_count(), recorded);

  fake->release_tso_answers();  // the late answer finds its caller gone
  auto got = df::block_on(client->batch_get_tso(3));
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(tso.sample_count(), recorded + 1);
  bool covered = false;
  for (const auto& a : fake->tso_answers()) {
    const TimeStamp top = (static_cast<TimeStamp>(a.timestamp().physical()) << 18) +
                          static_cast<TimeStamp>(a.timestamp().logical());
    covered |= a.count() == 3 && top == *got;
  }
  EXPECT_TRUE(covered) << *got;
}

TEST(RpcClientEndToEnd, AFailedStartKeepsTheClientsErrorAsCause) {
  Config config = quick_config("127.0.0.1:1");
  config.retry_max_count = 1;
  auto got = df::block_on(create_plax_client("http://127.0.0.1:1", config));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Failed to create plax client, addr=http://127.0.0.1:1");
  ASSERT_EQ(got.error().chain().size(), 2u);
  EXPECT_TRUE(got.error().chain()[1].ends_with("]: endpoints are invalid\"")) << got.error().to_string();
}

TEST(RpcClientConstruction, TheEndpointLosesOneCaseSensitiveHttpScheme) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:2379", "127.0.0.1:2379"}, {"http://http://h:1", "http://h:1"},
      {"https://h:1", "https://h:1"},              {"HTTP://h:1", "HTTP://h:1"},
      {"h:1", "h:1"},                              {"http://", ""},
      {"http:/", "http:/"},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(endpoint_from_addr(addr), want) << addr;
}

TEST(RpcClientConstruction, AttemptsAllowedByRetryMaxCount) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::pair<int64_t, int64_t> cases[] = {{-1, kMax}, {0, 1}, {9, 10}, {kMax, kMax}, {-2, 0}, {-100, 0}};
  for (const auto& [count, want] : cases) EXPECT_EQ(construction_attempts(count), want) << count;
}

TEST(RpcClientConstruction, FailedAttemptsWarnAtZeroTenTwentyAndNoAttemptFailsAtOnce) {
  testing::CaptureScope logs;
  auto security = security::SecurityManager::create({}).value();
  Config config = quick_config("127.0.0.1:1");
  config.retry_interval = 1ms;
  config.retry_max_count = 20;
  std::vector<int64_t> attempts;
  RpcClientOptions options;
  options.on_attempt_failed = [&attempts](int64_t i, const Error&) { attempts.push_back(i); };
  auto got = df::block_on(RpcClient::new_async(config, nullptr, security, options));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(attempts.size(), 21u);
  EXPECT_EQ(logs.capture->count("validate PLAX endpoints failed"), 3u);

  logs.capture->clear();
  config.retry_max_count = -2;
  auto none = df::block_on(RpcClient::new_async(config, nullptr, security));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().get_if<Error::Other>()->message.ends_with("]: endpoints are invalid"));
  EXPECT_EQ(logs.capture->count("connecting to PLAX endpoint"), 0u);
}

}  // namespace
}  // namespace plax_client
