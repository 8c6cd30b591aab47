#include "vorn_system/async/channel.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "testing/runtime/test_runtime.h"
#include "vorn_system/async/oneshot.h"
#include "vorn_system/async/task.h"

namespace vorn::system::async {
namespace {

namespace asio = boost::asio;

// Most cases drive one io_context from the test thread: once poll() has run
// everything that is ready, a task that still waits is parked for sure.
class ChannelTest : public ::testing::Test {
 protected:
  void settle() {
    io_.restart();
    io_.poll();
  }
  template <typename T>
  JoinResult<T> finished(JoinHandle<T>& h) {
    settle();
    EXPECT_TRUE(h.is_finished());
    std::optional<JoinResult<T>> out;
    spawn(io_.get_executor(), [](JoinHandle<T>& h, std::optional<JoinResult<T>>& out) -> asio::awaitable<void> {
      out.emplace(co_await h.join());
    }(h, out));
    settle();
    return std::move(*out);
  }

  asio::io_context io_;
};

using Sent = base::Result<void, SendError<std::string>>;

asio::awaitable<Sent> send_one(Sender<std::string> tx, std::string v) { co_return co_await tx.send(std::move(v)); }

std::vector<std::string> drain(Receiver<std::string>& rx) {
  std::vector<std::string> out;
  for (auto r = rx.try_recv(); r.ok(); r = rx.try_recv()) out.push_back(std::move(r).value());
  return out;
}

TEST_F(ChannelTest, AbortedSendIntoAFullChannelEnqueuesNothing) {
  auto [tx, rx] = channel<std::string>(2);
  ASSERT_TRUE(tx.try_send("a").ok());
  ASSERT_TRUE(tx.try_send("b").ok());
  auto aborted = spawn(io_.get_executor(), send_one(tx, "aborted"));
  auto behind = spawn(io_.get_executor(), send_one(tx, "c"));
  settle();
  ASSERT_FALSE(aborted.is_finished());
  aborted.abort();
  auto r = finished(aborted);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(behind.is_finished());

  // The queue still holds exactly what it held; the sender that waited behind
  // the aborted one takes the first free place.
  auto first = rx.try_recv();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), "a");
  auto b = finished(behind);
  ASSERT_TRUE(b.ok() && b.value().ok());
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"b", "c"}));
}

TEST_F(ChannelTest, LastSenderGoneClosesOnlyAfterTheQueueDrains) {
  auto [tx, rx] = channel<std::string>(4);
  std::optional<Sender<std::string>> second(tx);
  ASSERT_TRUE(tx.try_send("x").ok());
  ASSERT_TRUE(second->try_send("y").ok());
  { auto gone = std::move(tx); }
  second.reset();

  std::vector<std::optional<std::string>> got;
  spawn(io_.get_executor(), [](Receiver<std::string>& rx, std::vector<std::optional<std::string>>& got)
                                -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) got.push_back(co_await rx.recv());
  }(rx, got));
  settle();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "x");
  EXPECT_EQ(got[1], "y");
  EXPECT_EQ(got[2], std::nullopt);
  auto after = rx.try_recv();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), TryRecvError::kClosed);
}

TEST_F(ChannelTest, OneSenderOfTwoGoneLeavesTheChannelOpen) {
  auto [tx, rx] = channel<std::string>(1);
  { Sender<std::string> copy = tx; }
  auto r = rx.try_recv();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TryRecvError::kEmpty);
}

TEST_F(ChannelTest, ReceiverGoneHandsValuesBackToWaitingAndLaterSenders) {
  auto [tx, rx] = channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("queued").ok());
  auto w1 = spawn(io_.get_executor(), send_one(tx, "first waiting"));
  auto w2 = spawn(io_.get_executor(), send_one(tx, "second waiting"));
  settle();
  ASSERT_FALSE(w1.is_finished());
  EXPECT_FALSE(tx.receiver_gone());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.receiver_gone());
  for (auto [h, value] : {std::pair{&w1, "first waiting"}, std::pair{&w2, "second waiting"}}) {
    auto r = finished(*h);
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r.value().ok());
    EXPECT_EQ(r.value().error().value, value);
  }
  auto later = spawn(io_.get_executor(), send_one(tx, "later"));
  auto r = finished(later);
  ASSERT_TRUE(r.ok() && !r.value().ok());
  EXPECT_EQ(r.value().error().value, "later");
  auto t = tx.try_send("try");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, TrySendError<std::string>::Kind::kClosed);
  EXPECT_EQ(t.error().value, "try");
}

TEST_F(ChannelTest, ReadinessWaitConsumesNothingAndItsAbortLosesNothing) {
  auto [tx, rx] = channel<std::string>(2);
  auto waiting = spawn(io_.get_executor(), [](Receiver<std::string>& rx) -> asio::awaitable<void> {
    co_await rx.wait_readable();
  }(rx));
  settle();
  EXPECT_FALSE(waiting.is_finished());
  ASSERT_TRUE(tx.try_send("e1").ok());
  EXPECT_TRUE(finished(waiting).ok());

  auto aborted = spawn(io_.get_executor(), [](Receiver<std::string>& rx) -> asio::awaitable<void> {
    (void)co_await rx.recv();  // takes e1
    co_await rx.wait_readable();
  }(rx));
  settle();
  aborted.abort();
  EXPECT_TRUE(finished(aborted).error().is_cancelled());
  ASSERT_TRUE(tx.try_send("e2").ok());
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"e2"}));
}

// A run of deferred sends wakes a receiver waiting on an empty queue once
// the queue is half full, or with the run's last (normal) send; a receiver
// that parks while deferred values are queued takes them at once.
TEST_F(ChannelTest, DeferredSendsWakeAWaitingReceiverOncePerRun) {
  auto [tx, rx] = channel<std::string>(4);
  auto send = [](Sender<std::string>& tx, std::string v, SendWake when) -> asio::awaitable<void> {
    auto sent = co_await tx.send(std::move(v), when);
    EXPECT_TRUE(sent.ok());
  };
  auto wait = [](Receiver<std::string>& rx) -> asio::awaitable<void> { co_await rx.wait_readable(); };

  auto first = spawn(io_.get_executor(), wait(rx));
  settle();
  spawn(io_.get_executor(), send(tx, "a", SendWake::kDeferred));
  settle();
  EXPECT_FALSE(first.is_finished()) << "one deferred value woke the receiver";
  spawn(io_.get_executor(), send(tx, "b", SendWake::kDeferred));  // half of 4: wakes
  EXPECT_TRUE(finished(first).ok());
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"a", "b"}));

  auto second = spawn(io_.get_executor(), wait(rx));
  settle();
  spawn(io_.get_executor(), send(tx, "c", SendWake::kDeferred));
  settle();
  EXPECT_FALSE(second.is_finished());
  spawn(io_.get_executor(), send(tx, "end", SendWake::kNow));
  EXPECT_TRUE(finished(second).ok());
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"c", "end"}));

  spawn(io_.get_executor(), send(tx, "d", SendWake::kDeferred));
  settle();
  auto third = spawn(io_.get_executor(), wait(rx));  // a value is queued: no wait
  EXPECT_TRUE(finished(third).ok());
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"d"}));

  // Asked to, a sender wakes a receiver that waits while values are queued,
  // and only then.
  auto woken = spawn(io_.get_executor(), wait(rx));
  settle();
  tx.wake_receiver();
  settle();
  EXPECT_FALSE(woken.is_finished()) << "woken on an empty queue";
  spawn(io_.get_executor(), send(tx, "w", SendWake::kDeferred));
  settle();
  EXPECT_FALSE(woken.is_finished());
  tx.wake_receiver();
  EXPECT_TRUE(finished(woken).ok());
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"w"}));

  auto fourth = spawn(io_.get_executor(), wait(rx));
  settle();
  spawn(io_.get_executor(), send(tx, "e", SendWake::kDeferred));
  settle();
  { Sender<std::string> gone = std::move(tx); }  // the last sender leaving wakes it
  EXPECT_TRUE(finished(fourth).ok());
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"e"}));
}

// A deferred send that found the queue full has its value queued with the
// first place freed, in order, but resumes only once the queue is down to
// half; a normal send resumes as soon as its value is queued. An abort or
// the receiver leaving ends a queued deferred send at once, as sent.
TEST_F(ChannelTest, ADeferredSendIntoAFullQueueResumesAtHalf) {
  auto send = [](Sender<std::string> tx, std::string v, SendWake when) -> asio::awaitable<Sent> {
    co_return co_await tx.send(std::move(v), when);
  };
  auto pop = [](Receiver<std::string>& rx) { return std::move(rx.try_recv()).value(); };
  {
    auto [tx, rx] = channel<std::string>(4);
    for (const char* v : {"a", "b", "c", "d"}) ASSERT_TRUE(tx.try_send(v).ok());
    auto deferred = spawn(io_.get_executor(), send(tx, "e", SendWake::kDeferred));
    settle();
    EXPECT_EQ(pop(rx), "a");  // "e" takes the place
    settle();
    EXPECT_FALSE(deferred.is_finished()) << "resumed above half";
    EXPECT_EQ(pop(rx), "b");
    settle();
    EXPECT_FALSE(deferred.is_finished());
    EXPECT_EQ(pop(rx), "c");  // two left of four
    EXPECT_TRUE(finished(deferred).ok());
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"d", "e"}));

    for (const char* v : {"f", "g", "h", "i"}) ASSERT_TRUE(tx.try_send(v).ok());
    auto now = spawn(io_.get_executor(), send(tx, "j", SendWake::kNow));
    settle();
    EXPECT_EQ(pop(rx), "f");
    EXPECT_TRUE(finished(now).ok()) << "a normal send resumes once queued";
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"g", "h", "i", "j"}));
  }
  struct Case {
    const char* name;
    bool abort;  // else the receiver leaves
  };
  for (const Case c : {Case{"abort", true}, Case{"receiver gone", false}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<std::string>(2);
    for (const char* v : {"a", "b"}) ASSERT_TRUE(tx.try_send(v).ok());
    auto deferred = spawn(io_.get_executor(), send(tx, "c", SendWake::kDeferred));
    settle();
    EXPECT_EQ(pop(rx), "a");  // "c" is queued; the queue is full again
    settle();
    ASSERT_FALSE(deferred.is_finished());
    if (c.abort) {
      deferred.abort();
    } else {
      Receiver<std::string> gone = std::move(rx);
    }
    JoinResult<Sent> r = finished(deferred);
    ASSERT_TRUE(r.ok()) << "a send whose value is queued ends as sent, not as aborted";
    EXPECT_TRUE(r.value().ok());
    if (c.abort) {
      EXPECT_EQ(drain(rx), (std::vector<std::string>{"b", "c"}));
    }
  }
}

TEST_F(ChannelTest, TrySendReportsFullWithTheValue) {
  auto [tx, rx] = channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("a").ok());
  auto r = tx.try_send("b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TrySendError<std::string>::Kind::kFull);
  EXPECT_EQ(r.error().value, "b");
}

TEST_F(ChannelTest, Oneshot) {
  {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    ASSERT_TRUE(tx.send(std::make_unique<int>(3)).ok());
    auto v = rx.try_recv();
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v.value(), 3);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    std::optional<std::optional<int>> got;
    spawn(io_.get_executor(), [](OneshotReceiver<int>& rx, std::optional<std::optional<int>>& got)
                                  -> asio::awaitable<void> { got = co_await rx.recv(); }(rx, got));
    settle();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::nullopt);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    auto r = tx.send(9);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), 9);
  }
}

// Many senders on a multi-threaded runtime against one receiver: every entry
// arrives once, and each sender's entries in its order.
TEST(ChannelRuntimeTest, ConcurrentSendersKeepTheirOwnOrder) {
  testing::TestRuntime rt(4);
  constexpr int kSenders = 4;
  constexpr int kEach = 5000;
  auto [tx, rx] = channel<std::pair<int, int>>(8);
  for (int s = 0; s < kSenders; ++s) {
    spawn(rt.executor(), [](Sender<std::pair<int, int>> tx, int s) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) (void)co_await tx.send({s, i});
    }(tx, s));
  }
  { auto gone = std::move(tx); }
  auto ok = rt.run([](Receiver<std::pair<int, int>>& rx) -> asio::awaitable<bool> {
    std::vector<int> next(kSenders, 0);
    while (auto v = co_await rx.recv()) {
      if (v->second != next[v->first]++) co_return false;
    }
    for (int n : next) {
      if (n != kEach) co_return false;
    }
    co_return true;
  }(rx));
  ASSERT_TRUE(ok.has_value()) << "the receiver did not see the channel close";
  EXPECT_TRUE(*ok);
}

}  // namespace
}  // namespace vorn::system::async
