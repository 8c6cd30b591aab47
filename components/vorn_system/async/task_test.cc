#include "vorn_system/async/task.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/result.h"
#include "testing/runtime/eventually.h"
#include "testing/runtime/test_runtime.h"
#include "vorn_system/async/channel.h"
#include "vorn_system/async/clock.h"
#include "vorn_system/async/oneshot.h"

namespace vorn::system::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using IntResult = base::Result<int>;

asio::awaitable<void> sleep_long() { co_await steady_clock().sleep(1h); }

asio::awaitable<IntResult> returns_error() { co_return base::Error("no such shard"); }

asio::awaitable<IntResult> throws_after_wait() {
  co_await steady_clock().sleep(1ms);
  throw std::runtime_error("index writer gone");
}

asio::awaitable<IntResult> sleeps_then_returns() {
  co_await steady_clock().sleep(1h);
  co_return 1;
}

// Catches its own abort and returns: that is a returned value, not a cancel.
asio::awaitable<IntResult> swallows_abort() {
  try {
    co_await steady_clock().sleep(1h);
  } catch (const boost::system::system_error&) {
  }
  co_return 7;
}

class TaskTest : public ::testing::Test {
 protected:
  // Joins `h` from a runtime task; nullopt if that did not end in time.
  template <typename T>
  std::optional<JoinResult<T>> join(JoinHandle<T>& h) {
    auto r = rt_.run([](JoinHandle<T>& h) -> asio::awaitable<std::optional<JoinResult<T>>> {
      co_return co_await h.join();
    }(h));
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  testing::TestRuntime rt_{2};
};

TEST_F(TaskTest, JoinTellsReturnedFromCancelledFromPanicked) {
  struct Case {
    const char* name;
    asio::awaitable<IntResult> (*body)();
    bool abort;
    enum { kReturnedError, kReturnedValue, kCancelled, kPanicked } expect;
  };
  const Case cases[] = {
      {"returned error value", returns_error, false, Case::kReturnedError},
      {"escaping exception", throws_after_wait, false, Case::kPanicked},
      {"aborted while sleeping", sleeps_then_returns, true, Case::kCancelled},
      {"abort caught by the task", swallows_abort, true, Case::kReturnedValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = spawn(rt_.executor(), c.body());
    if (c.abort) h.abort();
    auto r = join(h);
    ASSERT_TRUE(r.has_value()) << "join did not end";
    const std::string id = std::to_string(h.id());
    switch (c.expect) {
      case Case::kReturnedError:
        ASSERT_TRUE(r->ok());
        ASSERT_FALSE(r->value().ok());
        EXPECT_EQ(r->value().error().message(), "no such shard");
        break;
      case Case::kReturnedValue:
        ASSERT_TRUE(r->ok());
        EXPECT_EQ(r->value().value(), 7);
        break;
      case Case::kCancelled:
        ASSERT_FALSE(r->ok());
        EXPECT_TRUE(r->error().is_cancelled());
        EXPECT_EQ(r->error().to_string(), "task " + id + " was cancelled");
        break;
      case Case::kPanicked:
        ASSERT_FALSE(r->ok());
        EXPECT_TRUE(r->error().is_panic());
        EXPECT_EQ(r->error().panic_message(), "index writer gone");
        EXPECT_EQ(r->error().to_string(), "task " + id + " panicked with message \"index writer gone\"");
        break;
    }
    EXPECT_TRUE(h.is_finished());
  }
}

// An abort that comes before the task reached any wait still stops it at its
// first one, and one that comes after the end changes nothing.
TEST_F(TaskTest, AbortBeforeTheFirstWaitAndAfterTheEnd) {
  auto early = spawn(rt_.executor(), sleep_long());
  early.abort();
  auto r = join(early);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_TRUE(r->error().is_cancelled());

  auto done = spawn(rt_.executor(), []() -> asio::awaitable<int> { co_return 5; }());
  ASSERT_TRUE(vorn::testing::eventually([&] { return done.is_finished(); }));
  done.abort();
  auto v = join(done);
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->ok());
  EXPECT_EQ(v->value(), 5);
}

asio::awaitable<void> receive_forever(Receiver<int> rx) { (void)co_await rx.recv(); }

asio::awaitable<void> send_into_full(Sender<int> tx) {
  (void)co_await tx.send(1);
  (void)co_await tx.send(2);
}

// Abort reaches the channel waits, not only timers.
TEST_F(TaskTest, AbortReachesChannelWaits) {
  auto [tx, rx] = channel<int>(1);
  auto receiving = spawn(rt_.executor(), receive_forever(std::move(rx)));
  auto [tx2, rx2] = channel<int>(1);
  auto sending = spawn(rt_.executor(), send_into_full(tx2));
  receiving.abort();
  sending.abort();
  for (auto* h : {&receiving, &sending}) {
    auto r = join(*h);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->ok());
    EXPECT_TRUE(r->error().is_cancelled());
  }
}

asio::awaitable<void> report_later(OneshotSender<int> done) {
  co_await steady_clock().sleep(5ms);
  (void)done.send(42);
}

TEST_F(TaskTest, DroppedHandleDetachesTheTask) {
  auto [tx, rx] = oneshot<int>();
  spawn(rt_.executor(), report_later(std::move(tx)));  // handle dropped at once
  auto got = rt_.run([](OneshotReceiver<int>& rx) -> asio::awaitable<int> {
    co_return (co_await rx.recv()).value_or(-1);
  }(rx));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 42);
}

// Aborting a joiner ends its wait only; the joined task runs on.
TEST_F(TaskTest, AbortingTheJoinerLeavesTheJoinedTaskRunning) {
  auto sleeper = std::make_shared<JoinHandle<void>>(spawn(rt_.executor(), sleep_long()));
  auto joiner = spawn(rt_.executor(), [](std::shared_ptr<JoinHandle<void>> h) -> asio::awaitable<bool> {
    co_return (co_await h->join()).ok();
  }(sleeper));
  joiner.abort();
  auto r = join(joiner);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_TRUE(r->error().is_cancelled());
  EXPECT_FALSE(sleeper->is_finished());
  sleeper->abort();
  auto s = join(*sleeper);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(!s->ok() && s->error().is_cancelled());
}

// Each counts itself in `parked` in the step that parks it, so that a stop
// of the runtime after the count finds it parked.
asio::awaitable<void> hold_and_sleep(std::shared_ptr<int> held, std::atomic<size_t>& parked) {
  ++parked;
  co_await steady_clock().sleep(1h);
  (void)held;
}

asio::awaitable<void> hold_and_join(std::shared_ptr<int> held, JoinHandle<void> joined, std::atomic<size_t>& parked) {
  ++parked;
  (void)co_await joined.join();
  (void)held;
}

// A runtime destroyed while tasks wait on each other (one joins one that
// joins a sleeping one, as a stop finds an import waiting on its uploader's
// retries) frees every one of them and what they hold. The joiners' frames
// hold the handles of what they wait on, where their own completions wait.
TEST(TaskEnd, ADestroyedRuntimeFreesTasksThatJoinEachOther) {
  struct Case {
    const char* name;
    size_t joiners;
    bool keep_last_handle;  // the test holds the last joiner's handle past the runtime
  };
  const Case cases[] = {{"a sleeper alone", 0, false},
                        {"one joiner", 1, false},
                        {"a chain of three joiners", 3, false},
                        {"a chain whose last handle outlives the runtime", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::weak_ptr<int>> held;
    std::optional<JoinHandle<void>> last;
    std::atomic<size_t> parked{0};
    {
      testing::TestRuntime rt(2);
      auto token = std::make_shared<int>(0);
      held.push_back(token);
      JoinHandle<void> h = spawn(rt.executor(), hold_and_sleep(std::move(token), parked));
      for (size_t i = 0; i < c.joiners; ++i) {
        token = std::make_shared<int>(0);
        held.push_back(token);
        h = spawn(rt.executor(), hold_and_join(std::move(token), std::move(h), parked));
      }
      ASSERT_TRUE(vorn::testing::eventually([&] { return parked.load() == c.joiners + 1; }));
      if (c.keep_last_handle) last.emplace(std::move(h));
    }
    for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i].expired()) << "task " << i << " of the chain";
    if (last) {
      EXPECT_TRUE(last->is_finished());
    }
  }
}

asio::awaitable<JoinResult<void>> count_and_join(JoinHandle<void>& joined, std::atomic<size_t>& joining) {
  ++joining;
  co_return co_await joined.join();
}

// A task whose runtime is destroyed ends as cancelled for a joiner on a
// runtime that runs on, whether the task had taken its first step or not:
// the joiner is not left waiting for good.
TEST(TaskEnd, ATaskOfADestroyedRuntimeEndsCancelledForAJoinerElsewhere) {
  testing::TestRuntime rt(2);
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "destroyed while sleeping" : "destroyed before its first step");
    auto other = std::make_unique<asio::io_context>();
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> held = token;
    std::atomic<size_t> parked{0};
    JoinHandle<void> h = spawn(other->get_executor(), hold_and_sleep(std::move(token), parked));
    if (started) {
      std::thread runner([&] { other->run(); });
      const bool slept = vorn::testing::eventually([&] { return parked.load() == 1; });
      other->stop();
      runner.join();
      ASSERT_TRUE(slept);
    }
    std::atomic<size_t> joining{0};
    auto joined = asio::co_spawn(rt.executor(), count_and_join(h, joining), asio::use_future);
    // Parked in the step that counted itself, or it finds the end there.
    ASSERT_TRUE(vorn::testing::eventually([&] { return joining.load() == 1; }));
    other.reset();
    EXPECT_TRUE(held.expired());
    auto r = testing::TestRuntime::wait(std::move(joined), std::chrono::seconds(60));
    ASSERT_TRUE(r.has_value()) << "the joiner still waits";
    ASSERT_FALSE(r->ok());
    EXPECT_TRUE(r->error().is_cancelled());
    EXPECT_EQ(parked.load(), started ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vorn::system::async
