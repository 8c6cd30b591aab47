#include "dwirl/future/task.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "dwirl/future/block_on.h"
#include "dwirl/future/combinators.h"

namespace dwirl::future {
namespace {

// A waker that counts what is done to it.
struct Counts {
  int clones = 0, wakes = 0, wake_refs = 0, drops = 0;
};
RawWaker count_clone(const void* p);
void count_wake(const void* p) { ++static_cast<Counts*>(const_cast<void*>(p))->wakes; }
void count_wake_ref(const void* p) { ++static_cast<Counts*>(const_cast<void*>(p))->wake_refs; }
void count_drop(const void* p) { ++static_cast<Counts*>(const_cast<void*>(p))->drops; }
constexpr RawWakerVTable kCountVTable{count_clone, count_wake, count_wake_ref, count_drop};
RawWaker count_clone(const void* p) {
  ++static_cast<Counts*>(const_cast<void*>(p))->clones;
  return RawWaker{p, &kCountVTable};
}
Waker counting_waker(Counts& c) { return Waker::from_raw(RawWaker{&c, &kCountVTable}); }

TEST(WakerTest, CopyClonesDestroyDropsWakeConsumes) {
  Counts c;
  {
    Waker w = counting_waker(c);
    Waker copy = w;  // clone
    EXPECT_TRUE(copy.will_wake(w));
    copy.wake_by_ref();
    std::move(copy).wake();  // gives its share up: no drop afterwards
    EXPECT_TRUE(copy.empty());
  }
  EXPECT_EQ(c.clones, 1);
  EXPECT_EQ(c.wake_refs, 1);
  EXPECT_EQ(c.wakes, 1);
  EXPECT_EQ(c.drops, 1);  // only the original
  Waker::noop().wake_by_ref();
}

// A leaf that becomes ready when `*flag` is set and keeps the waker meanwhile.
struct FlagLeaf {
  bool* flag;
  Waker* kept;
  Poll<int> poll(Context& cx) {
    if (*flag) return Poll<int>::ready(7);
    *kept = cx.waker();
    return Pending;
  }
};

Task<int> child(bool* flag, Waker* kept) {
  int v = co_await FlagLeaf{flag, kept};
  co_return v * 2;
}

Task<int> parent(bool* flag, Waker* kept, int* steps) {
  ++*steps;
  int a = co_await child(flag, kept);
  ++*steps;
  co_await yield_now();
  co_return a + 1;
}

TEST(TaskTest, LazyPendingOnLeafResumesWhenReady) {
  Counts c;
  Waker w = counting_waker(c);
  Context cx(w);
  bool flag = false;
  Waker kept;
  int steps = 0;
  Task<int> t = parent(&flag, &kept, &steps);
  EXPECT_EQ(steps, 0);  // lazy
  EXPECT_TRUE(t.poll(cx).is_pending());
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(c.clones, 1);  // the leaf registered the waker
  EXPECT_TRUE(t.poll(cx).is_pending());  // still not ready: stays on the leaf
  EXPECT_EQ(steps, 1);
  flag = true;
  kept.wake_by_ref();
  // The leaf is ready; the task goes on to the yield, which wakes itself.
  EXPECT_TRUE(t.poll(cx).is_pending());
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(c.wake_refs, 2);
  auto p = t.poll(cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_EQ(p.take(), 15);
}

Task<void> thrower() {
  co_await yield_now();
  throw std::runtime_error("boom");
}
Task<int> catches() {
  try {
    co_await thrower();
  } catch (const std::runtime_error& e) {
    co_return std::string(e.what()) == "boom" ? 1 : 2;
  }
  co_return 0;
}
Task<void> rethrows() { co_await thrower(); }

TEST(TaskTest, ExceptionsReachTheAwaiterOrThePoller) {
  Waker w = Waker::noop();
  Context cx(w);
  Task<int> t = catches();
  EXPECT_TRUE(t.poll(cx).is_pending());
  auto p = t.poll(cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_EQ(p.take(), 1);

  Task<void> r = rethrows();
  EXPECT_TRUE(r.poll(cx).is_pending());
  EXPECT_THROW((void)r.poll(cx), std::runtime_error);
}

Task<int> at_once(int v) { co_return v; }
Task<int> through_a_child(int v) {
  int got = co_await at_once(v);
  co_return got;
}

// Awaits the children one after the other; none of them waits.
Task<int64_t> sum_at_once(int n) {
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    int got = co_await through_a_child(i);
    sum += got;
  }
  co_return sum;
}

// Children that end without waiting (as reads of messages already there)
// pass control on without a frame of stack each: a million of them in one
// poll, more than a thread's stack holds frames for, also in a build whose
// compiler makes no tail call of a coroutine's transfer to the next.
TEST(TaskTest, ChildrenThatEndAtOnceDoNotGrowTheStack) {
  Waker w = Waker::noop();
  Context cx(w);
  constexpr int kChildren = 1'000'000;
  Task<int64_t> t = sum_at_once(kChildren);
  auto p = t.poll(cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_EQ(p.take(), int64_t{kChildren} * (kChildren - 1) / 2);
}

TEST(TaskTest, DestroyingASuspendedTaskFreesItsFrame) {
  struct Guard {
    bool* gone;
    ~Guard() { *gone = true; }
  };
  bool gone = false;
  bool flag = false;
  Waker kept;
  {
    auto make = [](bool* gone, bool* flag, Waker* kept) -> Task<int> {
      Guard g{gone};
      co_return co_await FlagLeaf{flag, kept};
    };
    Task<int> t = make(&gone, &flag, &kept);
    Waker w = Waker::noop();
    Context cx(w);
    EXPECT_TRUE(t.poll(cx).is_pending());
    EXPECT_FALSE(gone);
  }
  EXPECT_TRUE(gone);
}

TEST(BlockOnTest, WaitsForAWakeFromAnotherThread) {
  std::atomic<bool> done{false};
  std::thread helper;
  int polls = 0;
  auto fut = poll_fn([&](Context& cx) -> Poll<int> {
    ++polls;
    if (done.load()) return Poll<int>::ready(5);
    if (!helper.joinable()) {
      helper = std::thread([&done, w = cx.waker()]() mutable {
        done.store(true);
        std::move(w).wake();
      });
    }
    return Pending;
  });
  EXPECT_EQ(block_on(fut), 5);
  helper.join();
  EXPECT_GE(polls, 2);
}

}  // namespace
}  // namespace dwirl::future
