#include "fulmex/src/indexer/deletes/delete_queue.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "fulmex/src/indexer/deletes/test_fakes.h"

namespace fulmex::indexer::deletes {
namespace {

using testing::delete_docs;

// Every opstamp the cursor gives from here on, consuming them.
std::vector<Opstamp> drain(DeleteCursor& cursor) {
  std::vector<Opstamp> seen;
  while (const DeleteOperation* op = cursor.current()) {
    seen.push_back(op->opstamp);
    cursor.advance();
  }
  return seen;
}

TEST(DeleteQueueTest, CursorOnEmptyQueueSeesLaterPush) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  EXPECT_FALSE(cursor.load_block_if_required());
  EXPECT_EQ(cursor.current(), nullptr);
  cursor.advance();  // nothing to move past
  queue.push(delete_docs(7, {}));
  ASSERT_NE(cursor.current(), nullptr);
  EXPECT_EQ(cursor.current()->opstamp, 7u);
  cursor.advance();
  EXPECT_EQ(cursor.current(), nullptr);
}

TEST(DeleteQueueTest, EveryCursorSeesEachLaterPushExactlyOnce) {
  DeleteQueue queue;
  DeleteCursor early = queue.cursor();
  queue.push(delete_docs(1, {}));
  DeleteCursor late = queue.cursor();  // made while 1 is still pending
  queue.push(delete_docs(2, {}));
  DeleteCursor copy = early;  // copies move independently

  EXPECT_EQ(drain(early), (std::vector<Opstamp>{1, 2}));
  // Pending operations are reached by any cursor on the newest block.
  EXPECT_EQ(drain(late), (std::vector<Opstamp>{1, 2}));
  queue.push(delete_docs(3, {}));
  EXPECT_EQ(drain(copy), (std::vector<Opstamp>{1, 2, 3}));
  EXPECT_EQ(drain(early), (std::vector<Opstamp>{3}));
  EXPECT_EQ(drain(late), (std::vector<Opstamp>{3}));
  // Made after everything was flushed into blocks: sees only what follows.
  DeleteCursor fresh = queue.cursor();
  EXPECT_TRUE(drain(fresh).empty());
  queue.push(delete_docs(4, {}));
  EXPECT_EQ(drain(fresh), (std::vector<Opstamp>{4}));
}

TEST(DeleteQueueTest, SkipOlderThanStopsAtFirstOperationNotOlder) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  for (Opstamp s : {3, 5, 5, 8}) queue.push(delete_docs(s, {}));
  struct Case {
    Opstamp skip;
    std::optional<Opstamp> under_cursor;
  };
  // Skips only move forward: each case starts where the last one left.
  for (const Case& c : {Case{0, 3}, Case{3, 3}, Case{4, 5}, Case{5, 5}, Case{6, 8}, Case{9, {}}}) {
    cursor.skip_older_than(c.skip);
    const DeleteOperation* op = cursor.current();
    if (c.under_cursor) {
      ASSERT_NE(op, nullptr) << "skip " << c.skip;
      EXPECT_EQ(op->opstamp, *c.under_cursor) << "skip " << c.skip;
    } else {
      EXPECT_EQ(op, nullptr) << "skip " << c.skip;
    }
  }
}

TEST(DeleteQueueTest, LaggingCursorReleasesLongChainWithoutDeepRecursion) {
  DeleteQueue queue;
  std::optional<DeleteCursor> lagging = queue.cursor();
  DeleteCursor leader = queue.cursor();
  // One block per push: the leader flushes each operation on its own.
  constexpr Opstamp kBlocks = 200000;
  for (Opstamp s = 0; s < kBlocks; ++s) {
    queue.push(delete_docs(s, {}));
    leader.advance();
  }
  // Frees the whole chain but the leader's block, on a thread with a small
  // stack that a recursive release of 200,000 blocks would overflow.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t releaser;
  auto release = [](void* cursor) -> void* {
    static_cast<std::optional<DeleteCursor>*>(cursor)->reset();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&releaser, &attr, release, &lagging), 0);
  ASSERT_EQ(pthread_join(releaser, nullptr), 0);
  pthread_attr_destroy(&attr);
  queue.push(delete_docs(kBlocks, {}));
  ASSERT_NE(leader.current(), nullptr);
  EXPECT_EQ(leader.current()->opstamp, kBlocks);
}

// Pushers and readers at once: every reader sees every operation exactly
// once, and each pusher's operations in its push order.
TEST(DeleteQueueTest, ConcurrentPushesReachEveryCursorOnce) {
  constexpr int kPushers = 2;
  constexpr int kReaders = 4;
  constexpr Opstamp kPerPusher = 5000;
  DeleteQueue queue;
  std::vector<DeleteCursor> cursors;
  for (int r = 0; r < kReaders; ++r) cursors.push_back(queue.cursor());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::vector<Opstamp>> seen(kReaders);
  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&queue, p] {
      // Pusher p owns the opstamps congruent to p modulo kPushers.
      for (Opstamp i = 0; i < kPerPusher; ++i) queue.push(delete_docs(i * kPushers + p, {}));
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      while (seen[r].size() < kPushers * kPerPusher && std::chrono::steady_clock::now() < deadline) {
        if (const DeleteOperation* op = cursors[r].current()) {
          seen[r].push_back(op->opstamp);
          cursors[r].advance();
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  for (int r = 0; r < kReaders; ++r) {
    ASSERT_EQ(seen[r].size(), kPushers * kPerPusher) << "reader " << r << " timed out";
    std::vector<Opstamp> next(kPushers, 0);
    for (Opstamp s : seen[r]) {
      const auto p = static_cast<std::size_t>(s % kPushers);
      ASSERT_EQ(s, next[p] * kPushers + p) << "reader " << r;
      ++next[p];
    }
    EXPECT_EQ(cursors[r].current(), nullptr);
  }
}

}  // namespace
}  // namespace fulmex::indexer::deletes
