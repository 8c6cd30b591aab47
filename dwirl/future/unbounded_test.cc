// The unbounded queue: order, the receiver's going, the senders' going, and
// the wake a send gives a waiting receiver.
#include "dwirl/future/unbounded.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dwirl/future/block_on.h"

namespace dwirl::future {
namespace {

// A waker that counts its wakes.
struct Counter {
  std::atomic<int> wakes{0};
  // Shares of the counter now held by wakers: counting and cloning add one, dropping and a
  // consuming wake take one away.
  std::atomic<int> refs{0};
};
// Declared ahead because the table needs its address while its body needs the table's.
RawWaker counter_clone(const void* p);
void counter_wake_by_ref(const void* p) { static_cast<Counter*>(const_cast<void*>(p))->wakes++; }
void counter_drop(const void* p) { static_cast<Counter*>(const_cast<void*>(p))->refs--; }
// A consuming wake must also give back the share; without the drop, refs would never return to
// zero.
void counter_wake(const void* p) {
  counter_wake_by_ref(p);
  counter_drop(p);
}
constexpr RawWakerVTable kCounterVTable{counter_clone, counter_wake, counter_wake_by_ref, counter_drop};
RawWaker counter_clone(const void* p) {
  static_cast<Counter*>(const_cast<void*>(p))->refs++;
  return RawWaker{p, &kCounterVTable};
}
// from_raw adopts a share without cloning, so that first share is counted here.
Waker counting(Counter& c) {
  c.refs++;
  return Waker::from_raw(RawWaker{&c, &kCounterVTable});
}

using Recv = UnboundedRecv;

TEST(Unbounded, KeepsOrderAndEndsAfterTheLastSenderOnceDrained) {
  auto [tx, rx] = unbounded_channel<std::string>();
  // Lives outside the block so that w has dropped its share before refs is checked.
  Counter c;
  {
    const Waker w = counting(c);
    Context cx(w);
    std::optional<std::string> out;
    // The empty poll stores a clone of w in the shared state, raising refs from 1 to 2; the first
    // send moves that clone out and fires it, bringing refs back to 1.
    EXPECT_EQ(rx.poll_recv(cx, out), Recv::kEmpty);
    auto tx2 = tx;
    EXPECT_FALSE(tx.send("a"));
    EXPECT_EQ(c.wakes.load(), 1);  // the waiting receiver is woken
    EXPECT_FALSE(tx2.send("b"));
    EXPECT_EQ(rx.len(), 2u);
    { auto gone = std::move(tx); }
    { auto gone = std::move(tx2); }
    // This poll takes both queued values into the receiver's local batch, so the next one is
    // served without touching the shared queue. The third finds both empty and no sender left.
    EXPECT_EQ(rx.poll_recv(cx, out), Recv::kValue);
    EXPECT_EQ(*out, "a");
    EXPECT_EQ(rx.poll_recv(cx, out), Recv::kValue);
    EXPECT_EQ(*out, "b");
    EXPECT_EQ(rx.poll_recv(cx, out), Recv::kEnded);
  }
  EXPECT_EQ(c.refs.load(), 0);  // no waker share kept
}

TEST(Unbounded, ASendAfterTheReceiverWentGivesTheValueBack) {
  auto pair = unbounded_channel<std::string>();
  auto tx = std::move(pair.first);
  EXPECT_FALSE(tx.is_closed());
  { auto rx = std::move(pair.second); }
  EXPECT_TRUE(tx.is_closed());
  auto back = tx.send("lost");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "lost");
}

TEST(Unbounded, ManyProducersNothingLostNothingTwice) {
  auto [tx, rx] = unbounded_channel<int>();
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The copy is captured on this thread, before tx goes, so the sender count cannot reach zero
    // while a producer is still to start.
    threads.emplace_back([t, sender = tx] {
      // Each value is unique and names its producer: thread 2 at i = 7 sends 10007, and 10007 /
      // 5000 gives 2 back.
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(sender.send(t * kEach + i));
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> seen(kThreads * kEach, 0);
  // Starts below every value, so that producer 0's first value, 0, passes the strict comparison.
  std::vector<int> last(kThreads, -1);
  struct Drain {
    UnboundedReceiver<int>* rx;
    std::vector<int>* seen;
    std::vector<int>* last;
    Poll<int> poll(Context& cx) {
      for (;;) {
        std::optional<int> v;
        auto r = rx->poll_recv(cx, v);
        if (r == Recv::kEnded) return Poll<int>::ready(0);
        // Pending is returned only after poll_recv has stored the waker, so a later send or the
        // last sender's going resumes the drain.
        if (r == Recv::kEmpty) return Pending;
        (*seen)[*v]++;
        const int producer = *v / kEach;
        EXPECT_GT(*v, (*last)[producer]);  // each producer's order is kept
        (*last)[producer] = *v;
      }
    }
  };
  block_on(Drain{&rx, &seen, &last});
  for (auto& th : threads) th.join();
  for (int n : seen) ASSERT_EQ(n, 1);
}

}  // namespace
}  // namespace dwirl::future
