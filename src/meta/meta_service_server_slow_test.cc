/*
 * Runs the connector against a port where nothing answers, on the default clock, so the pauses
 * take real time. The result, the elapsed time and the captured log lines are then checked
 * together.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "meta/meta_service_server.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/test_runtime.h"
#include "testing/ports/ports.h"

namespace vorn::meta {
namespace {

namespace asio = boost::asio;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Nobody ever listens: thirty numbered failure lines, thirty real one-second
// pauses, then "exceed max attempts".
TEST(MetaServiceServerSlowTest, NeverReachableGivesUpAfterThirtyPauses) {
  auto nobody = vorn::testing::PortHold::take_free();
  ASSERT_TRUE(nobody.ok());
  const std::string url = fmt::format("http://127.0.0.1:{}", nobody->port());
  vorn::testing::LogCapture logs;
  vorn::testing::TestRuntime runtime;
  const auto start = std::chrono::steady_clock::now();
  // The default limits allow at most about 30 * (5 + 1) = 180 s, so the 300 s bound leaves room
  // for a slow run.
  auto error = runtime.run(
      [](std::string url) -> asio::awaitable<std::string> {
        auto r = co_await MetaServiceServer::get_client(std::move(url));
        co_return r.ok() ? "connected" : r.error().to_string();
      }(url),
      300s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error, "exceed max attempts");
  // Only a lower bound: the pauses alone take 30 s, and the time each attempt needs to fail comes
  // on top.
  EXPECT_GE(took, 30s);
  std::vector<std::string> lines;
  for (const auto& l : logs.lines()) {
    if (l.starts_with("Failed to connect") || l.starts_with("Connected")) lines.push_back(l);
  }
  // Fatal on mismatch, since the loop below indexes 30 entries.
  ASSERT_EQ(lines.size(), 30u);
  for (int i = 0; i < 30; ++i) {
    EXPECT_THAT(lines[i], StartsWith(fmt::format("Failed to connect to server at {} (attempt {}/30), err=",
                                                 url, i + 1)));
  }
}

}  // namespace
}  // namespace vorn::meta
