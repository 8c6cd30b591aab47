/*
 * Drives the runner by hand on the test's thread, with a one-worker pool that starts no threads.
 * Small futures report into a `Probe` outside the task record, so polls and destruction can be
 * checked after the record is gone. Waking those futures inside a poll, outside it, from another
 * pool's worker or after the pool's release shows where the task goes and who holds its last
 * reference.
 */
#include "dwirl/task/runner.h"

#include <memory>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"

namespace dwirl::task {
namespace {

using future::Context;
using future::Pending;
using future::Poll;
using future::Waker;

// One worker's view of a pool, without threads: the runner is driven by hand.
struct FakeWorker {
  std::shared_ptr<pool::QueueCore> core;
  std::unique_ptr<pool::Local> local;

  FakeWorker() {
    auto [global, locals] = queue::make_queues<TaskCell>(queue::QueueConfig::single_level(), 1);
    pool::SchedConfig cfg;
    cfg.max_thread_count = 1;
    cfg.target_thread_count = 1;
    core = std::make_shared<pool::QueueCore>(std::move(global), cfg);
    local = std::make_unique<pool::Local>(std::move(locals[0]), core, 1);
  }
  // The case table below relies on this limit: one first poll plus five repolls gives six polls
  // before the runner looks for other work.
  bool handle(TaskCell cell) { return Runner(5).handle(*local, std::move(cell)); }
  TaskCell pop_own() {
    auto t = local->pop();
    EXPECT_TRUE(t && t->from_own_deque);
    return t ? std::move(t->task) : TaskCell();
  }
  // Tasks record their pool weakly, so dropping the worker and this pointer lets it expire unless
  // a test holds another copy.
  void release() {
    local.reset();
    core.reset();
  }
};

// Lives outside the future, which may be freed before the test reads the results. `kept` can hold
// a reference that keeps the record alive.
struct Probe {
  int polls = 0;
  bool dropped = false;
  Waker kept;
};

// Wakes itself on every poll; ready at poll `ready_at` (0: never). `on_poll`
// runs first at each poll with the poll's number.
template <typename OnPoll>
struct SelfWaking {
  Probe* probe;
  int ready_at;
  OnPoll on_poll;
  SelfWaking(Probe* p, int r, OnPoll f) : probe(p), ready_at(r), on_poll(std::move(f)) {}
  // A moved-from future gives up its probe. Otherwise the temporaries left behind while the cell
  // is built would set `dropped` although the real future still lives.
  SelfWaking(SelfWaking&& o) noexcept
      : probe(std::exchange(o.probe, nullptr)), ready_at(o.ready_at), on_poll(std::move(o.on_poll)) {}
  ~SelfWaking() {
    if (probe) probe->dropped = true;
  }
  Poll<void> poll(Context& cx) {
    const int n = ++probe->polls;
    on_poll(n);
    // `n` starts at 1, so a `ready_at` of 0 never matches.
    if (n == ready_at) return Poll<void>::ready();
    // The wake arrives while the status is kPolling, so the runner's compare-exchange fails and it
    // polls again.
    cx.waker().wake_by_ref();
    return Pending;
  }
};

// Keeps a waker clone on each poll; ready once `ready` is set.
struct Parked {
  Probe* probe;
  bool ready = false;
  explicit Parked(Probe* p) : probe(p) {}
  Parked(Parked&& o) noexcept : probe(std::exchange(o.probe, nullptr)), ready(o.ready) {}
  ~Parked() {
    if (probe) probe->dropped = true;
  }
  Poll<void> poll(Context& cx) {
    ++probe->polls;
    // The copy owns a reference to the record; assigning it also lets go of the clone from an
    // earlier poll.
    probe->kept = cx.waker();
    if (ready) return Poll<void>::ready();
    return Pending;
  }
};

TaskCell cell_of(auto f) { return TaskCell::create(std::move(f), queue::Extras::single_level_default()); }

TEST(RunnerTest, FinishedAtFirstPollIsFreedAtOnce) {
  FakeWorker w;
  Probe p;
  // No waker is kept, so the cell passed to `handle` holds the last reference and its release
  // destroys the future.
  EXPECT_TRUE(w.handle(cell_of(SelfWaking(&p, 1, [](int) {}))));
  EXPECT_EQ(p.polls, 1);
  EXPECT_TRUE(p.dropped);
  EXPECT_EQ(pool::Local::current(), nullptr);
}

TEST(RunnerTest, SixPollsInARowThenHandsBackOnlyWhenOtherWorkWaits) {
  struct Case {
    int other_spawned_at;  // poll at which another task enters the global queue; 0: never
    int ready_at;
    int polls;     // polls in this one `handle`
    bool finished;
  };
  // Work queued at poll 1 is not noticed until the five repolls are used up, hence 6 polls. Work
  // arriving at poll 7 finds the runner already past the limit and checking after each poll, so it
  // stops at 7. With no other work the task runs on to its 20th poll.
  for (Case c : {Case{0, 20, 20, true}, Case{1, 0, 6, false}, Case{6, 0, 6, false},
                 Case{7, 0, 7, false}, Case{9, 0, 9, false}}) {
    SCOPED_TRACE(c.other_spawned_at);
    FakeWorker w;
    Probe self, other;
    auto core = w.core;
    auto on_poll = [&, core](int n) {
      if (n == c.other_spawned_at) core->push_remote(cell_of(SelfWaking(&other, 1, [](int) {})));
    };
    EXPECT_EQ(w.handle(cell_of(SelfWaking(&self, c.ready_at, on_poll))), c.finished);
    EXPECT_EQ(self.polls, c.polls);
    if (c.finished) continue;
    // The other task was moved into the own deque and the self-waker handed
    // back on top of it.
    EXPECT_EQ(w.core->global().len(), 0u);
    EXPECT_EQ(w.local->queue().own_len(), 2u);
    TaskCell again = w.pop_own();
    // The task is handed back without passing through kWaiting, so it is still marked as
    // scheduled.
    EXPECT_EQ(again.get()->status.load(), kScheduled);
    TaskCell next = w.pop_own();
    EXPECT_TRUE(w.handle(std::move(next)));
    EXPECT_EQ(other.polls, 1);
    w.release();
    again.reset();
    EXPECT_TRUE(self.dropped);
  }
}

TEST(RunnerTest, TwoWakesWhileWaitingQueueOnceAndWakingAFinishedTaskDoesNothing) {
  FakeWorker w;
  Probe p;
  EXPECT_FALSE(w.handle(cell_of(Parked(&p))));
  ASSERT_FALSE(p.kept.empty());
  // From a thread that is no worker: into the global queue.
  p.kept.wake_by_ref();
  // The first wake already moved the status from waiting to scheduled, so this one adds no second
  // queue entry.
  p.kept.wake_by_ref();
  EXPECT_EQ(w.core->global().len(), 1u);
  auto popped = w.local->pop();
  ASSERT_TRUE(popped);
  EXPECT_FALSE(w.local->pop().has_value());
  // Second poll: finishes, but the kept waker keeps the record alive.
  static_cast<detail::FutureRecord<Parked>*>(popped->task.get())->future.ready = true;
  // The second poll overwrites `p.kept`, so this copy preserves the waker from the first poll.
  // Both must go before the record is freed.
  Waker old = p.kept;
  EXPECT_TRUE(w.handle(std::move(popped->task)));
  EXPECT_FALSE(p.dropped);
  old.wake_by_ref();
  EXPECT_EQ(w.core->global().len(), 0u);
  old = Waker();
  p.kept = Waker();
  EXPECT_TRUE(p.dropped);
}

TEST(RunnerTest, WakeOnAWorkerOfTheSamePoolGoesToItsOwnDeque) {
  FakeWorker w;
  Probe parked;
  EXPECT_FALSE(w.handle(cell_of(Parked(&parked))));
  Probe waker_task;
  Waker* target = &parked.kept;
  // The wake runs inside a poll on `w`, whose worker is current at that moment, so the parked task
  // skips the global queue.
  EXPECT_TRUE(w.handle(cell_of(SelfWaking(&waker_task, 1, [target](int) { target->wake_by_ref(); }))));
  EXPECT_EQ(w.core->global().len(), 0u);
  EXPECT_EQ(w.local->queue().own_len(), 1u);
}

TEST(RunnerTest, WakeFromAnotherPoolsWorkerGoesToTheTasksGlobalQueue) {
  FakeWorker home, elsewhere;
  Probe parked;
  EXPECT_FALSE(home.handle(cell_of(Parked(&parked))));
  Probe waker_task;
  Waker* target = &parked.kept;
  // The current worker belongs to `elsewhere`, but the parked task recorded `home` as its pool, so
  // neither queue of `elsewhere` may receive it.
  EXPECT_TRUE(elsewhere.handle(
      cell_of(SelfWaking(&waker_task, 1, [target](int) { target->wake_by_ref(); }))));
  EXPECT_EQ(elsewhere.local->queue().own_len(), 0u);
  EXPECT_EQ(elsewhere.core->global().len(), 0u);
  EXPECT_EQ(home.core->global().len(), 1u);
}

TEST(RunnerTest, WakeAfterThePoolIsReleasedOnlyReleasesTheWaker) {
  FakeWorker w;
  Probe p;
  EXPECT_FALSE(w.handle(cell_of(Parked(&p))));
  w.release();
  EXPECT_FALSE(p.dropped);
  Waker last = std::move(p.kept);
  // `last` holds the only reference left. With the pool gone there is no queue to enter, so the
  // consuming wake releases it and the future is destroyed unpolled.
  std::move(last).wake();
  EXPECT_TRUE(p.dropped);
  EXPECT_EQ(p.polls, 1);
}

struct Throws {
  Probe* probe;
  Poll<void> poll(Context& cx) {
    // Kept before the throw, so the test can still wake the task after it has been counted as
    // finished.
    probe->kept = cx.waker();
    ++probe->polls;
    throw std::runtime_error("poll went wrong");
  }
};

TEST(RunnerTest, AThrowingPollIsLoggedAndTheTaskCountsAsFinished) {
  std::ostringstream out;
  vorn::base::log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  FakeWorker w;
  Probe p;
  EXPECT_TRUE(w.handle(cell_of(Throws{&p})));
  // The sink writes into the local `out`, so it is detached before that stream goes out of scope.
  vorn::base::log::set_sink(nullptr);
  EXPECT_NE(out.str().find("task failed while polled, the worker goes on, error=poll went wrong"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(pool::Local::current(), nullptr);
  p.kept.wake_by_ref();  // never queued again
  EXPECT_EQ(w.core->global().len(), 0u);
  EXPECT_EQ(p.polls, 1);
}

}  // namespace
}  // namespace dwirl::task
