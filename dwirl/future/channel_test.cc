// The oracle's primitives: one-shot, bounded channel, version watch, join,
// delays and timeouts.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dwirl/future/block_on.h"
#include "dwirl/future/combinators.h"
#include "dwirl/future/delay.h"
#include "dwirl/future/join.h"
#include "dwirl/future/mpsc.h"
#include "dwirl/future/oneshot.h"
#include "dwirl/future/task.h"
#include "dwirl/future/watch.h"
#include "quaro_util/timer/global_timer.h"

namespace dwirl::future {
namespace {

// A thread-safe waker that counts its wakes; the counter outlives it.
struct WakeCount {
  std::atomic<int> wakes{0};
};
// Declared ahead of its body because the function and the table refer to each other.
RawWaker wc_clone(const void* p);
void wc_wake(const void* p) { ++static_cast<WakeCount*>(const_cast<void*>(p))->wakes; }
void wc_drop(const void*) {}
// The waker owns nothing, so waking by value and by reference can share one function and dropping
// does nothing.
constexpr RawWakerVTable kWcVTable{wc_clone, wc_wake, wc_wake, wc_drop};
RawWaker wc_clone(const void* p) { return RawWaker{p, &kWcVTable}; }

// The members are built in order, each pointing at the one before: `waker` at `count`, `cx` at
// `waker`. The atomic inside keeps a Probe from being copied or moved, which would break those
// pointers.
struct Probe {
  WakeCount count;
  Waker waker = Waker::from_raw(RawWaker{&count, &kWcVTable});
  Context cx{waker};
  int wakes() const { return count.wakes.load(); }
};

// Lives as long as some copy of its token does.
using Token = std::shared_ptr<int>;

TEST(Oneshot, ValueSenderGoneAndReceiverGone) {
  {
    Probe p;
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(rx.poll(p.cx).is_pending());
    EXPECT_TRUE(std::move(tx).send(5));
    EXPECT_EQ(p.wakes(), 1);
    EXPECT_EQ(rx.poll(p.cx).take(), std::optional<int>(5));
  }
  {
    Probe p;
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(rx.poll(p.cx).is_pending());
    { auto gone = std::move(tx); }
    // A sender that goes away without sending must wake the receiver too, or it would wait
    // forever; the result is then empty.
    EXPECT_EQ(p.wakes(), 1);
    EXPECT_EQ(rx.poll(p.cx).take(), std::nullopt);
  }
  {
    Token t = std::make_shared<int>(1);
    auto [tx, rx] = oneshot<Token>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(std::move(tx).send(t));
    // Only `t` itself is left, so the refused send destroyed its copy.
    EXPECT_EQ(t.use_count(), 1);  // not kept anywhere
  }
}

TEST(Bounded, FullSendersWaitInOrderAndReceiveFifo) {
  Probe rxp, s1, s2;
  auto [tx, rx] = bounded_channel<int>(2);
  for (int v : {1, 2}) {
    // Two places are free, so both sends finish on their first poll without waiting.
    auto send = tx.send(v);
    EXPECT_TRUE(send.poll(rxp.cx).take());
  }
  auto third = tx.send(3);
  auto fourth = tx.send(4);
  EXPECT_TRUE(third.poll(s1.cx).is_pending());
  EXPECT_TRUE(fourth.poll(s2.cx).is_pending());

  std::optional<int> got;
  ASSERT_EQ(rx.try_recv(got), TryRecv::kValue);
  EXPECT_EQ(*got, 1);
  EXPECT_EQ(s1.wakes(), 1);  // one place freed: only the first waiter
  EXPECT_EQ(s2.wakes(), 0);
  // The third send takes the freed place, which fills the channel again and keeps the fourth
  // waiting.
  EXPECT_TRUE(third.poll(s1.cx).take());
  EXPECT_TRUE(fourth.poll(s2.cx).is_pending());

  std::vector<int> order;
  while (rx.try_recv(got) == TryRecv::kValue) order.push_back(*got);
  // Value 4 is missing although places came free: a waiting send puts its value in only when it is
  // polled again.
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
  EXPECT_TRUE(fourth.poll(s2.cx).take());
  ASSERT_EQ(rx.try_recv(got), TryRecv::kValue);
  EXPECT_EQ(*got, 4);
  EXPECT_EQ(rx.try_recv(got), TryRecv::kEmpty);
}

TEST(Bounded, AbandonedWaiterPassesItsPlaceOn) {
  Probe p1, p2;
  auto [tx, rx] = bounded_channel<int>(1);
  EXPECT_TRUE(tx.send(0).poll(p1.cx).take());
  auto second = tx.send(2);
  {
    auto first = tx.send(1);
    // `first` is polled before `second`, though created after it, and it gets the freed place: the
    // order of waiting follows the polls, not the creation.
    EXPECT_TRUE(first.poll(p1.cx).is_pending());
    EXPECT_TRUE(second.poll(p2.cx).is_pending());
    std::optional<int> got;
    ASSERT_EQ(rx.try_recv(got), TryRecv::kValue);
    EXPECT_EQ(p1.wakes(), 1);
    EXPECT_EQ(p2.wakes(), 0);
  }  // woken but gone without sending
  // Dropping the woken `first` hands its place on. Otherwise `second` would sleep on although the
  // channel is empty.
  EXPECT_EQ(p2.wakes(), 1);
  EXPECT_TRUE(second.poll(p2.cx).take());
}

TEST(Bounded, LastSenderGoneClosesAfterTheQueueDrains) {
  Probe p;
  auto [tx, rx] = bounded_channel<int>(4);
  std::optional<int> got;
  EXPECT_EQ(rx.poll_recv(p.cx, got), TryRecv::kEmpty);
  {
    // `copy` is declared before `gone` and so destroyed after it, which makes it the last sender.
    auto copy = tx;
    EXPECT_TRUE(copy.send(7).poll(p.cx).take());
    auto gone = std::move(tx);
  }
  EXPECT_GE(p.wakes(), 2);  // the send, then the last sender's going
  // The queued 7 still comes out after all senders are gone; only then does the channel report
  // closed.
  EXPECT_EQ(rx.try_recv(got), TryRecv::kValue);
  EXPECT_EQ(rx.try_recv(got), TryRecv::kClosed);
}

TEST(Bounded, CloseDropsQueuedValuesAndFailsWaitingSenders) {
  Probe p;
  Token t = std::make_shared<int>(1);
  auto [tx, rx] = bounded_channel<Token>(1);
  EXPECT_TRUE(tx.send(t).poll(p.cx).take());
  auto waiting = tx.send(t);
  EXPECT_TRUE(waiting.poll(p.cx).is_pending());
  // One reference each for `t`, the queued value and the waiting send.
  EXPECT_EQ(t.use_count(), 3);

  rx.close();
  EXPECT_EQ(p.wakes(), 1);
  EXPECT_EQ(t.use_count(), 2);  // the queued one is gone
  EXPECT_FALSE(waiting.poll(p.cx).take());
  EXPECT_EQ(t.use_count(), 1);  // the waiting one gave its value up
  EXPECT_TRUE(tx.is_closed());
  // After a close a send fails at once instead of waiting for a place.
  EXPECT_FALSE(tx.send(t).poll(p.cx).take());
}

TEST(Bounded, ManyThreadsThroughASmallChannel) {
  constexpr int kThreads = 8, kEach = 2000;
  auto [tx, rx] = bounded_channel<int>(64);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns a copy of the sender, and the test drops its own after the loop. If it kept
    // that one, the channel would never close and the drain below would never end.
    producers.emplace_back([tx = tx, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(block_on(tx.send(t * kEach + i)));
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> last(kThreads, -1);
  int received = 0;
  auto drain = poll_fn([&](Context& cx) -> Poll<void> {
    std::optional<int> v;
    for (;;) {
      switch (rx.poll_recv(cx, v)) {
        case TryRecv::kValue: {
          // The value carries its producer: 6005 / 2000 gives thread 3, whose item 5 it is.
          const int t = *v / kEach;
          EXPECT_GT(*v, last[t]);  // each producer's order holds
          last[t] = *v;
          ++received;
          break;
        }
        // Pending is returned only here, after poll_recv has found the queue empty and has the
        // context to wake later; stopping after a value could leave no wake to come.
        case TryRecv::kEmpty:
          return Pending;
        case TryRecv::kClosed:
          return Poll<void>::ready();
      }
    }
  });
  block_on(std::move(drain));
  for (auto& p : producers) p.join();
  EXPECT_EQ(received, kThreads * kEach);
}

TEST(Watch, VersionChangeOrSenderGoneEndsTheWait) {
  Probe p;
  auto [tx, rx] = watch_channel();
  auto before = rx.changed_from_now();
  EXPECT_TRUE(before.poll(p.cx).is_pending());
  // The pending wait counts as a receiver beside `rx`.
  EXPECT_EQ(tx.receiver_count(), 2u);
  tx.send();
  EXPECT_EQ(p.wakes(), 1);
  EXPECT_TRUE(before.poll(p.cx).is_ready());

  auto after = rx.changed_from_now();  // starts at version 1
  EXPECT_TRUE(after.poll(p.cx).is_pending());
  { auto gone = std::move(tx); }
  EXPECT_TRUE(after.poll(p.cx).is_ready());
  EXPECT_TRUE(rx.changed_from_now().poll(p.cx).is_ready());  // gone: at once
}

Task<int> after_oneshot(OneshotReceiver<int> rx) {
  auto v = co_await std::move(rx);
  co_return v.value_or(-1);
}

TEST(Join, WaitsForBothSides) {
  auto [tx, rx] = oneshot<int>();
  // Sending consumes the sender, so the lambda has to own it and be mutable.
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::move(tx).send(4);
  });
  // The right side is ready at the first poll and the left only after the thread sends, so join
  // has to keep the 9 until then.
  auto [a, b] = block_on(join(after_oneshot(std::move(rx)), ready(9)));
  sender.join();
  EXPECT_EQ(a, 4);
  EXPECT_EQ(b, 9);
}

TEST(Timeout, ValueInTimeOrTheLoserIsDroppedAtOnce) {
  const auto& timer = quaro_util::timer::global_timer_handle();
  {
    auto [tx, rx] = oneshot<int>();
    std::move(tx).send(3);
    // The outer optional says whether the wait ended in time, the inner one is the receiver's own
    // result.
    EXPECT_EQ(block_on(timeout(std::move(rx), timer, std::chrono::seconds(5))),
              std::optional<std::optional<int>>(3));
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto waited = timeout(std::move(rx), timer, std::chrono::milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    // Passed as an lvalue, so block_on polls it by reference and the future is still there for the
    // check below.
    EXPECT_EQ(block_on(waited), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    // The timed-out future still exists, but its wait has let go.
    EXPECT_TRUE(tx.is_closed());
  }
}

TEST(Delay, GoneTimerIsAnError) {
  Probe p;
  // A default handle has no timer behind it, so the delay must answer with an error at once rather
  // than wait for a wake that cannot come.
  DelayFuture d(quaro_util::timer::TimerHandle(), std::chrono::steady_clock::now());
  auto r = d.poll(p.cx);
  ASSERT_TRUE(r.is_ready());
  EXPECT_FALSE(r.take().ok());
}

}  // namespace
}  // namespace dwirl::future
