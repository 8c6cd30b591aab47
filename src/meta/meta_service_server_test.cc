#include "meta/meta_service_server.h"

#include <atomic>
#include <functional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/test_runtime.h"
#include "testing/ports/ports.h"

namespace vorn::meta {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using vorn::system::async::ManualClock;
using vorn::system::async::Span;
using vorn::testing::LogCapture;
using vorn::testing::TestRuntime;
using namespace std::chrono_literals;

// The connector's lines among the captured ones.
std::vector<std::string> connector_lines(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.lines()) {
    if (l.starts_with("Connected to ") || l.starts_with("Failed to connect ")) out.push_back(l);
  }
  return out;
}

// A manual clock that runs `hook` before the n-th pause (1-based).
class HookClock : public ManualClock {
 public:
  HookClock(int at, std::function<void()> hook) : at_(at), hook_(std::move(hook)) {}
  asio::awaitable<void> sleep(Span span) override {
    if (++count_ == at_) hook_();
    co_await ManualClock::sleep(span);
  }

 private:
  int at_;
  std::atomic<int> count_{0};
  std::function<void()> hook_;
};

// gRPC's HTTP/2 handshake is all a channel needs to become READY, so a server
// whose one service answers every method with "unimplemented" stands for a
// meta service that comes up.
std::unique_ptr<::grpc::Server> bare_server(int port) {
  static ::grpc::CallbackGenericService unimplemented;
  ::grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&unimplemented);
  builder.AddListeningPort(fmt::format("127.0.0.1:{}", port), ::grpc::InsecureServerCredentials());
  return builder.BuildAndStart();
}

struct ConnectRun {
  base::Result<vorn::grpc::MetaServiceClient> client = base::Error("not run");
  std::vector<std::string> lines;
};

ConnectRun connect(const std::string& url, system::async::Clock& clock) {
  LogCapture logs;
  TestRuntime runtime;
  auto outcome = runtime.run(
      [](std::string url, system::async::Clock& clock)
          -> asio::awaitable<std::optional<base::Result<vorn::grpc::MetaServiceClient>>> {
        co_return co_await MetaServiceServer::get_client(std::move(url), clock);
      }(url, clock),
      120s);
  ConnectRun r;
  if (outcome && *outcome) r.client = std::move(**outcome);
  r.lines = connector_lines(logs);
  return r;
}

TEST(MetaServiceServerTest, ReachableAtOnceConnectsWithOneLine) {
  auto fake = vorn::testing::FakeMetaService::start();
  ASSERT_TRUE(fake.ok());
  const std::string url = "http://" + (*fake)->endpoint();
  ManualClock clock;
  ConnectRun r = connect(url, clock);
  ASSERT_TRUE(r.client.ok()) << r.client.error().to_string();
  EXPECT_THAT(r.lines, ElementsAre("Connected to MetaServiceCore gRPC Server at " + url));
  EXPECT_TRUE(clock.sleeps().empty());
}

// The service comes up during the fifth attempt: four failure lines and four
// one-second pauses before the connected line.
TEST(MetaServiceServerTest, ReachableAtTheFifthAttempt) {
  auto hold = vorn::testing::PortHold::take_free();
  ASSERT_TRUE(hold.ok());
  const int port = hold->port();
  const std::string url = fmt::format("http://127.0.0.1:{}", port);
  std::unique_ptr<::grpc::Server> server;
  HookClock clock(4, [&] {
    hold->release();
    server = bare_server(port);
  });
  ConnectRun r = connect(url, clock);
  ASSERT_TRUE(r.client.ok()) << ::testing::PrintToString(r.lines);
  ASSERT_EQ(r.lines.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_THAT(r.lines[i],
                StartsWith(fmt::format("Failed to connect to server at {} (attempt {}/30), err=the "
                                       "channel to 127.0.0.1:{} is ",
                                       url, i + 1, port)));
  }
  EXPECT_EQ(r.lines[4], "Connected to MetaServiceCore gRPC Server at " + url);
  EXPECT_THAT(clock.sleeps(), ElementsAre(1s, 1s, 1s, 1s));
  if (server) server->Shutdown();
}

// A URL that is no endpoint fails every attempt, like an unreachable service;
// each line carries the connect error's top message only.
TEST(MetaServiceServerTest, UnparsableUrlTakesThirtyAttempts) {
  ManualClock clock;
  ConnectRun r = connect("http://", clock);
  ASSERT_FALSE(r.client.ok());
  EXPECT_EQ(r.client.error().to_string(), "exceed max attempts");
  std::vector<std::string> want;
  for (int i = 1; i <= 30; ++i) {
    want.push_back(fmt::format(
        "Failed to connect to server at http:// (attempt {}/30), err=invalid meta service "
        "endpoint \"http://\"",
        i));
  }
  EXPECT_THAT(r.lines, ElementsAreArray(want));
  EXPECT_EQ(clock.sleeps(), std::vector<Span>(30, 1s));
}

// The pause is a timer wait: on a one-thread runtime another task keeps
// running while a connect to a dead port pauses between its attempts.
TEST(MetaServiceServerTest, PausingConnectLeavesTheThreadToOthers) {
  TestRuntime runtime(1);
  auto dead = vorn::testing::PortHold::take_free();
  ASSERT_TRUE(dead.ok());
  const std::string url = fmt::format("http://127.0.0.1:{}", dead->port());
  asio::cancellation_signal stop;
  auto connecting = runtime.spawn(
      [](std::string url) -> asio::awaitable<bool> {
        auto r = co_await MetaServiceServer::get_client(std::move(url));
        co_return r.ok();
      }(url),
      stop);
  // Twenty 100 ms steps: about 2 s on a free thread; a blocking 1 s pause
  // per attempt would hold them back past the bound.
  auto steps = runtime.run(
      []() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        int n = 0;
        for (; n < 20; ++n) {
          timer.expires_after(100ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_return n;
      }(),
      15s);
  EXPECT_EQ(steps, 20);
  EXPECT_EQ(connecting.wait_for(0s), std::future_status::timeout) << "connect ended early";
  runtime.cancel(stop);
  EXPECT_EQ(connecting.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace vorn::meta
