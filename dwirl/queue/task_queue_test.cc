/*
 * Checks pop order, batch sizes and level choice for the three queue kinds, then how
 * TaskLevelManager remembers and forgets groups. Queue tests build their queues with make_queues
 * and drive every worker's queue from the single test thread, so no steal has to compete and exact
 * counts can be expected. Tasks carry an id, from which the order of pops is read back.
 */
#include "dwirl/queue/task_queue.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace dwirl::queue {
namespace {

struct FakeTask {
  Extras extras = Extras::single_level_default();
  int id = 0;
  Extras& mut_extras() { return extras; }
};

FakeTask task(int id) { return FakeTask{Extras::single_level_default(), id}; }

// Pops until the worker can reach nothing more, so it also empties the global queues and other
// workers' deques, not only its own. The ids come back in pop order.
std::vector<int> drain(LocalQueue<FakeTask>& q) {
  std::vector<int> ids;
  while (auto t = q.pop()) ids.push_back(t->task.id);
  return ids;
}

TEST(SingleLevelQueueTest, OneWorkerTriesOwnDequeThenInjectorThenNothing) {
  auto [global, locals] = make_queues<FakeTask>(QueueConfig::single_level(), 1);
  EXPECT_TRUE(locals[0].victim_order().empty());
  EXPECT_FALSE(locals[0].pop().has_value());
  ASSERT_TRUE(global.push(task(1)).ok());
  // Pushed after task 1 but popped before it, since the own deque is tried ahead of the injector.
  locals[0].push(task(2));
  auto a = locals[0].pop();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->task.id, 2);
  EXPECT_TRUE(a->from_own_deque);
  auto b = locals[0].pop();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->task.id, 1);
  EXPECT_FALSE(b->from_own_deque);
  EXPECT_FALSE(locals[0].pop().has_value());
}

TEST(SingleLevelQueueTest, InjectorBatchMovesAtMost32AndOwnDequeIsNewestFirst) {
  auto [global, locals] = make_queues<FakeTask>(QueueConfig::single_level(), 1);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(global.push(task(i)).ok());
  auto first = locals[0].pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->task.id, 0);
  // The limit of 33 includes the task returned: 0 is returned, 1 to 32 are moved, and 33 to 39
  // stay behind as the 7 in the injector.
  EXPECT_EQ(locals[0].own_len(), 32u);
  EXPECT_EQ(global.len(), 7u);
  std::vector<int> newest_first;
  for (int i = 32; i >= 1; --i) newest_first.push_back(i);
  auto got = drain(locals[0]);
  ASSERT_EQ(got.size(), 39u);
  EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 32), newest_first);
  // The 7 left: the next pop takes the oldest and moves the other 6.
  EXPECT_EQ(got[32], 33);
  // The six moved are 34 to 39, and the own deque gives back its newest.
  EXPECT_EQ(got[33], 39);
}

TEST(SingleLevelQueueTest, VictimStealTakesOnePlusHalfOfTheRestCappedAt32) {
  struct Case {
    int victim_len;
    size_t moved;
    size_t left;
  };
  // For 10 tasks, one is returned and half of the other 9, rounded down, is moved: 4 moved, 5
  // left. For 100, half of 99 would be 49, but the limit of 32 counts the returned task, so 31
  // move and 68 stay.
  for (Case c : {Case{1, 0, 0}, Case{2, 0, 1}, Case{3, 1, 1}, Case{10, 4, 5}, Case{100, 31, 68}}) {
    SCOPED_TRACE(c.victim_len);
    auto [global, locals] = make_queues<FakeTask>(QueueConfig::single_level(), 2);
    // With two workers, worker 1 is the only entry in worker 0's steal list, so the shuffle cannot
    // affect the result.
    for (int i = 0; i < c.victim_len; ++i) locals[1].push(task(i));
    auto got = locals[0].pop();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->task.id, 0);  // thieves take the oldest
    EXPECT_FALSE(got->from_own_deque);
    EXPECT_EQ(locals[0].own_len(), c.moved);
    EXPECT_EQ(locals[1].own_len(), c.left);
  }
}

TEST(SingleLevelQueueTest, VictimThatHadWorkMovesToTheEndOfTheStealList) {
  auto [global, locals] = make_queues<FakeTask>(QueueConfig::single_level(), 4);
  auto order = locals[0].victim_order();
  ASSERT_EQ(order.size(), 3u);
  // The list is shuffled, so only its contents can be checked here; the later steps use the order
  // read above.
  std::vector<size_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<size_t>{1, 2, 3}));
  locals[order[0]].push(task(5));
  auto got = locals[0].pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->task.id, 5);
  // The successful victim swaps places with the last entry, turning a, b, c into c, b, a; the
  // middle one stays put.
  EXPECT_EQ(locals[0].victim_order(), (std::vector<size_t>{order[2], order[1], order[0]}));
  // The next pop tries the former third entry first.
  locals[order[2]].push(task(6));
  // Gives the second entry work as well, to tell a swap from a rotation: a rotation would have put
  // order[1] first and returned 7.
  locals[order[1]].push(task(7));
  got = locals[0].pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->task.id, 6);
}

TEST(SingleLevelQueueTest, RunnerPullMovesABatchWithoutTakingOne) {
  auto [global, locals] = make_queues<FakeTask>(QueueConfig::single_level(), 1);
  EXPECT_FALSE(locals[0].has_tasks_or_pull());
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(global.push(task(i)).ok());
  EXPECT_TRUE(locals[0].has_tasks_or_pull());
  // The pull limit of 32 has no returned task in it, so all 32 land in the own deque and 8 of the
  // 40 remain.
  EXPECT_EQ(locals[0].own_len(), 32u);
  EXPECT_EQ(global.len(), 8u);
}

// Uses the first user byte as the priority; at(0) throws on empty user data, so each task pushed
// with this provider needs a byte.
struct FirstBytePriority : TaskPriorityProvider {
  uint64_t priority_of(const Extras& e) override { return e.user_data.at(0); }
};

TEST(PriorityQueueTest, LowestPriorityFirstThenPushOrder) {
  auto [global, locals] =
      make_queues<FakeTask>(QueueConfig::priority(std::make_shared<FirstBytePriority>()), 2);
  int id = 0;
  for (uint8_t p : {5, 1, 1}) {
    // The increment leaves id one ahead of the task, so the check for 2 below selects task 1 for
    // the local push.
    FakeTask t = task(id++);
    t.extras.user_data = {p};
    // Local and global pushes land in the same shared queue.
    if (id == 2) {
      locals[1].push(std::move(t));
    } else {
      ASSERT_TRUE(global.push(std::move(t)).ok());
    }
  }
  EXPECT_TRUE(locals[0].has_tasks_or_pull());
  // Tasks 1 and 2 share priority 1 and are ordered by push sequence, although one was pushed
  // locally and the other globally; task 0 has priority 5 and comes last.
  EXPECT_EQ(drain(locals[0]), (std::vector<int>{1, 2, 0}));
}

// Makes a task whose group time is already set. With group_elapsed filled, compute_level uses that
// counter and never asks the level manager, so the level depends only on the arguments.
FakeTask with_group_time(int id, std::chrono::microseconds spent,
                         std::optional<uint8_t> pinned = std::nullopt) {
  FakeTask t{Extras::multilevel_default(), id};
  t.extras.group_elapsed = std::make_shared<ElapsedTime>();
  t.extras.group_elapsed->add(spent);
  t.extras.pinned_level = pinned;
  return t;
}

TEST(MultilevelQueueTest, LevelFollowsGroupTimeAndPinnedLevelWins) {
  using namespace std::chrono_literals;
  LevelConfig levels;
  levels.level0_limit = 5ms;
  levels.level1_limit = 100ms;
  struct Case {
    std::chrono::microseconds spent;
    std::optional<uint8_t> pinned;
    uint8_t level;
  };
  // The cases sit on both sides of each limit: 4999 us is still level 0 while exactly 5 ms is
  // level 1, and exactly 100 ms is level 2. The last two show a pin raising and lowering the
  // level.
  for (Case c : {Case{3ms, {}, 0}, Case{4999us, {}, 0}, Case{5ms, {}, 1}, Case{99ms, {}, 1},
                 Case{100ms, {}, 2}, Case{3ms, 2, 2}, Case{200ms, 0, 0}}) {
    SCOPED_TRACE(c.spent.count());
    auto [global, locals] = make_queues<FakeTask>(QueueConfig::multilevel(levels), 1);
    ASSERT_TRUE(global.push(with_group_time(1, c.spent, c.pinned)).ok());
    EXPECT_EQ(global.level_len(c.level), 1u);
    FakeTask local = with_group_time(2, c.spent, c.pinned);
    locals[0].push(std::move(local));
    EXPECT_EQ(locals[0].own_len(), 1u);  // a local push stays local at any level
    // The own deque is tried first, so this is local task 2, not the one waiting in the injector.
    auto popped = locals[0].pop();
    ASSERT_TRUE(popped);
    EXPECT_EQ(popped->task.extras.level, c.level);
  }
}

TEST(MultilevelQueueTest, PinnedLevelAboveTwoIsRefusedOnlyGlobally) {
  auto [global, locals] = make_queues<FakeTask>(QueueConfig::multilevel({}), 1);
  auto st = global.push(with_group_time(1, {}, 3));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "index out of bounds: the len is 3 but the index is 3");
  EXPECT_EQ(global.len(), 0u);
  // The own deque is not indexed by level, so a pin of 3 is accepted here.
  locals[0].push(with_group_time(2, {}, 3));
  EXPECT_EQ(locals[0].own_len(), 1u);
}

TEST(MultilevelQueueTest, DrawnLevelFirstThenTheOthersInTurn) {
  LevelConfig levels;
  levels.level0_chance = 1.0;  // every draw picks level 0
  auto [global, locals] = make_queues<FakeTask>(QueueConfig::multilevel(levels), 1);
  // Pushed in reverse, so the expected order can only come from the levels. Once level 0 is empty,
  // pop goes on to (0 + 1) % 3 = 1, then 2.
  ASSERT_TRUE(global.push(with_group_time(2, {}, 2)).ok());
  ASSERT_TRUE(global.push(with_group_time(1, {}, 1)).ok());
  ASSERT_TRUE(global.push(with_group_time(0, {}, 0)).ok());
  EXPECT_EQ(drain(locals[0]), (std::vector<int>{0, 1, 2}));
}

TEST(TaskLevelManagerTest, GroupsAreSharedAndForgottenAfterTwoIdleCleanups) {
  using namespace std::chrono_literals;
  LevelConfig cfg;
  cfg.cleanup_interval = std::nullopt;
  TaskLevelManager plain(cfg);
  auto a = plain.get_elapsed(42);
  EXPECT_EQ(a->micros.load(), 0u);
  a->add(10us);
  EXPECT_EQ(plain.get_elapsed(42), a);
  EXPECT_NE(plain.get_elapsed(43), a);

  cfg.cleanup_interval = 1ms;
  TaskLevelManager m(cfg);
  auto kept = m.get_elapsed(1);
  // Holding this pointer keeps the old counter alive, so a new one cannot reuse its address and
  // the final inequality is meaningful.
  auto idle = m.get_elapsed(2);
  auto cleanup = [&] {
    // Sleeps past the 1 ms interval so that the last cleanup falls before the limit.
    std::this_thread::sleep_for(3ms);
    // Needed because the manager reads the noted instant; without it the sleep would go unnoticed
    // and no cleanup would run.
    note_recent_now(Clock::now());
    (void)m.get_elapsed(99);  // a look-up that runs the due cleanup
  };
  cleanup();
  // This look-up also copies group 1 into the current map, while group 2 stays in the older one
  // that the next cleanup empties.
  EXPECT_EQ(m.get_elapsed(1), kept);  // looked up since: survives the next one
  cleanup();
  EXPECT_EQ(m.get_elapsed(1), kept);
  EXPECT_NE(m.get_elapsed(2), idle);  // two cleanups without a look-up
}

}  // namespace
}  // namespace dwirl::queue
