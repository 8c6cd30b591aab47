#include "vorn_system/async/both.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "testing/runtime/test_runtime.h"
#include "vorn_system/async/channel.h"
#include "vorn_system/async/clock.h"
#include "vorn_system/async/task.h"

namespace vorn::system::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A producer and a consumer joined by a channel, as a reader's fetching and
// handling are: the consumer's result comes back once both have ended.
TEST(BothTest, GivesTheFirstResultOnceBothHaveEnded) {
  testing::TestRuntime rt(2);
  auto [tx, rx] = channel<int>(1);
  auto consume = [](Receiver<int> in) -> asio::awaitable<int> {
    int sum = 0;
    while (std::optional<int> v = co_await in.recv()) sum += *v;
    co_return sum;
  };
  auto produce = [](Sender<int> out) -> asio::awaitable<void> {
    for (int i = 1; i <= 100; ++i) (void)co_await out.send(i);
  };
  auto task = [&]() -> asio::awaitable<int> {
    co_return co_await both(consume(std::move(rx)), produce(std::move(tx)));
  };
  std::optional<int> sum = rt.run(task(), 20s);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, 5050);
}

// An abort ends both sides at their waits: the task ends as cancelled, not
// as a panic over two exceptions.
TEST(BothTest, AnAbortWhileBothWaitEndsAsCancelled) {
  testing::TestRuntime rt(2);
  auto body = []() -> asio::awaitable<void> {
    auto wait_long = []() -> asio::awaitable<int> {
      co_await steady_clock().sleep(1h);
      co_return 1;
    };
    auto [tx, rx] = channel<int>(1);
    auto never_fed = [](Receiver<int> in) -> asio::awaitable<void> { (void)co_await in.recv(); };
    (void)co_await both(wait_long(), never_fed(std::move(rx)));
  };
  JoinHandle<void> task = spawn(rt.executor(), body());
  task.abort();
  auto joined = rt.run(task.join(), 20s);
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(joined->ok());
  EXPECT_TRUE(joined->error().is_cancelled()) << joined->error().to_string();
}

// A failure of either side is what comes out, even when the other side then
// ends at an aborted wait.
TEST(BothTest, AFailureWinsOverAnAbortedWait) {
  struct Case {
    const char* name;
    bool first_fails;
  };
  for (const Case c : {Case{"first fails", true}, Case{"second fails", false}}) {
    SCOPED_TRACE(c.name);
    testing::TestRuntime rt(2);
    auto fails = []() -> asio::awaitable<void> {
      throw std::runtime_error("the side broke");
      co_return;
    };
    auto aborted = []() -> asio::awaitable<void> {
      throw boost::system::system_error(asio::error::operation_aborted);
      co_return;
    };
    auto as_int = [](asio::awaitable<void> a) -> asio::awaitable<int> {
      co_await std::move(a);
      co_return 0;
    };
    auto task = [&]() -> asio::awaitable<std::string> {
      try {
        if (c.first_fails) {
          (void)co_await both(as_int(fails()), aborted());
        } else {
          (void)co_await both(as_int(aborted()), fails());
        }
      } catch (const std::runtime_error& e) {
        co_return e.what();
      } catch (const std::exception& e) {
        co_return std::string("other: ") + e.what();
      }
      co_return "nothing";
    };
    std::optional<std::string> what = rt.run(task(), 20s);
    ASSERT_TRUE(what.has_value());
    EXPECT_EQ(*what, "the side broke");
  }
}

}  // namespace
}  // namespace vorn::system::async
