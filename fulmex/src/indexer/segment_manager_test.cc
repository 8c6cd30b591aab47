/*
 * Checks the segment registers, the manager on top of them and the inventory of running merges,
 * using fake delete cursors over a small shared queue. The fixture fills both registers with
 * segments named by small numbers, and the tests then compare register sizes and ids after each
 * operation. Merges are tried with ids from one register, from both and from neither, to pin down
 * which register is changed and that a refusal changes none. The last test leaves the manager
 * aside and follows a merge operation's handles, with a second thread waiting for them to go.
 */
#include "fulmex/src/indexer/segment_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fulmex/src/indexer/merge_operation.h"
#include "fulmex/src/indexer/testing_fakes.h"

namespace fulmex::indexer {
namespace {

using index::SegmentId;
using index::SegmentMeta;
using testing::FakeCursor;

// Puts `n` in the first byte and leaves the others zero, so different numbers give different ids
// and equal numbers the same id.
SegmentId id_of(uint8_t n) {
  SegmentId::Bytes b{};
  b[0] = n;
  return SegmentId::from_bytes(b);
}

class SegmentManagerTest : public ::testing::Test {
 protected:
  SegmentEntry entry(uint8_t n, uint32_t max_doc = 10, uint32_t deleted = 0) {
    SegmentMeta meta = registry_.new_segment_meta(id_of(n), max_doc);
    // With no deletes the meta keeps no delete meta at all, rather than one with a count of zero.
    if (deleted > 0) meta = meta.with_delete_meta(deleted, 3);
    return SegmentEntry(meta, std::make_unique<FakeCursor>(queue_));
  }
  // The manager with `committed` and `uncommitted` ids.
  void fill(std::vector<uint8_t> committed, std::vector<uint8_t> uncommitted) {
    std::vector<SegmentEntry> c;
    for (uint8_t n : committed) c.push_back(entry(n));
    // This has to come before the uncommitted entries are added, because replace_committed empties
    // both registers. It also lets a test call fill repeatedly and start fresh each time.
    manager_.replace_committed(std::move(c));
    for (uint8_t n : uncommitted) manager_.add_uncommitted(entry(n));
  }
  std::pair<size_t, size_t> sizes() {
    return manager_.read([](const SegmentRegisters& r) {
      return std::pair(r.committed.size(), r.uncommitted.size());
    });
  }

  index::SegmentMetaRegistry registry_;
  // The entries' cursors share this list of opstamps but keep their own positions; a new one
  // starts at the first, 1.
  std::shared_ptr<std::vector<uint64_t>> queue_ = std::make_shared<std::vector<uint64_t>>(
      std::vector<uint64_t>{1, 5, 9});
  SegmentManager manager_;
};

TEST_F(SegmentManagerTest, RegisterHoldsAll) {
  SegmentRegister empty;
  // No ids are missing from an empty request, so even an empty register holds them all.
  // finish_merge relies on this when a merge has no inputs.
  EXPECT_TRUE(empty.holds_all({}));
  const std::vector<SegmentId> one = {id_of(1)};
  EXPECT_FALSE(empty.holds_all(one));
  SegmentRegister reg;
  reg.insert(entry(1));
  reg.insert(entry(1, 20));  // replaces
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg.get(id_of(1))->meta().max_doc(), 20u);
  EXPECT_TRUE(reg.holds_all(one));
  const std::vector<SegmentId> two = {id_of(1), id_of(2)};
  EXPECT_FALSE(reg.holds_all(two));
  reg.remove_segment(id_of(7));  // unknown: ignored
  reg.remove_segment(id_of(1));
  EXPECT_FALSE(reg.get(id_of(1)).has_value());
}

TEST_F(SegmentManagerTest, EntryCopiesMoveTheirCursorsIndependently) {
  SegmentEntry a = entry(1);
  SegmentEntry b = a;
  // Skipping below 6 passes 1 and 5 and stops at 9, while the copy still waits at 1.
  static_cast<FakeCursor*>(a.cursor())->skip_below(6);
  EXPECT_EQ(a.cursor()->pending_opstamp(), 9u);
  EXPECT_EQ(b.cursor()->pending_opstamp(), 1u);
  EXPECT_TRUE(a.meta().same_as(b.meta()));
}

TEST_F(SegmentManagerTest, EntriesForMerge) {
  fill({1, 2, 3}, {4, 5});
  // The ids are asked for out of numeric order to show that the result follows the request, not
  // the register's own order.
  auto from_committed = manager_.entries_for_merge(std::vector{id_of(3), id_of(1), id_of(2)});
  ASSERT_TRUE(from_committed.ok());
  ASSERT_EQ(from_committed->size(), 3u);
  EXPECT_EQ((*from_committed)[0].segment_id(), id_of(3));
  EXPECT_EQ((*from_committed)[1].segment_id(), id_of(1));
  EXPECT_EQ((*from_committed)[2].segment_id(), id_of(2));
  auto from_uncommitted = manager_.entries_for_merge(std::vector{id_of(5), id_of(4)});
  ASSERT_TRUE(from_uncommitted.ok());
  EXPECT_EQ((*from_uncommitted)[0].segment_id(), id_of(5));

  // The first pair has one id in each register, the second an id that neither knows; both get the
  // same error.
  for (const auto& ids : {std::vector{id_of(1), id_of(4)}, std::vector{id_of(1), id_of(9)}}) {
    auto mixed = manager_.entries_for_merge(ids);
    ASSERT_FALSE(mixed.ok());
    EXPECT_EQ(mixed.error().kind(), FulmexError::Kind::kInvalidArgument);
    EXPECT_EQ(mixed.error().text(),
              "Merge operation sent for segments that are not all uncommitted or committed.");
  }
  // Requests hand out copies, so granted and refused ones alike leave all five entries in place.
  EXPECT_EQ(sizes(), (std::pair<size_t, size_t>(3, 2)));
}

TEST_F(SegmentManagerTest, FinishMerge) {
  struct Case {
    const char* name;
    std::vector<uint8_t> merged;
    bool with_result;
    std::optional<RegisterSide> side;  // none: refused
    std::pair<size_t, size_t> sizes;   // (committed, uncommitted) afterwards
  };
  // Sizes start at 3 committed and 2 uncommitted. Merging {1, 2} with a result gives 3 - 2 + 1 = 2
  // committed, and without one 1; merging {4, 5} with a result gives 2 - 2 + 1 = 1 uncommitted.
  const std::vector<Case> cases = {
      {"committed with result", {1, 2}, true, RegisterSide::kCommitted, {2, 2}},
      {"committed without result", {1, 2}, false, RegisterSide::kCommitted, {1, 2}},
      {"uncommitted with result", {4, 5}, true, RegisterSide::kUncommitted, {3, 1}},
      {"empty list goes to uncommitted", {}, true, RegisterSide::kUncommitted, {3, 3}},
      {"mixed is refused", {1, 4}, true, std::nullopt, {3, 2}},
      {"unknown is refused", {8}, false, std::nullopt, {3, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill({1, 2, 3}, {4, 5});
    std::vector<SegmentId> ids;
    for (uint8_t n : c.merged) ids.push_back(id_of(n));
    std::optional<SegmentEntry> result;
    // fill never uses id 100 here, so finding it later can only mean that the result was inserted.
    if (c.with_result) result = entry(100);
    auto side = manager_.finish_merge(ids, std::move(result));
    if (c.side) {
      ASSERT_TRUE(side.ok());
      EXPECT_EQ(*side, *c.side);
      const bool in_committed = manager_.read(
          [](const SegmentRegisters& r) { return r.committed.get(id_of(100)).has_value(); });
      // When the result went to the uncommitted register, or there was none, id 100 must be absent
      // from the committed one.
      EXPECT_EQ(in_committed, c.with_result && *c.side == RegisterSide::kCommitted);
    } else {
      ASSERT_FALSE(side.ok());
      EXPECT_EQ(side.error().text(),
                "The segments that were merged could not be found in the SegmentManager. This is "
                "not necessarily a bug, and can happen after a rollback for instance.");
    }
    EXPECT_EQ(sizes(), c.sizes);
  }
}

TEST_F(SegmentManagerTest, ReplaceDropAndMergeable) {
  fill({1}, {2});
  // Replacing with nothing must also drop uncommitted segment 2, hence zero on both sides.
  manager_.replace_committed({});
  EXPECT_EQ(sizes(), (std::pair<size_t, size_t>(0, 0)));

  // Segment 1 keeps one live document of 10, segment 2 has none left, and segment 3 never had any,
  // so 0 deleted equals 0 in total. Only segment 1 outlives the drop.
  manager_.replace_committed({entry(1, 10, 9), entry(2, 10, 10), entry(3, 0)});
  // Also without documents, but uncommitted, and drop_fully_deleted looks only at committed
  // segments, so it stays.
  manager_.add_uncommitted(entry(4, 0));
  manager_.drop_fully_deleted();
  auto committed = manager_.committed_metas();
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].id(), id_of(1));
  EXPECT_EQ(sizes(), (std::pair<size_t, size_t>(1, 1)));

  manager_.add_uncommitted(entry(5));
  // Segment 4 is declared to be in a merge, which leaves 1 as the committed candidate and 5 as the
  // uncommitted one.
  auto [c, u] = manager_.mergeable_segments({id_of(4)});
  ASSERT_EQ(c.size(), 1u);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].id(), id_of(5));
  auto all = manager_.all_entries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].segment_id(), id_of(1));  // uncommitted first
}

TEST_F(SegmentManagerTest, FromCommittedCopiesTheCursor) {
  // Position 2 in the queue 1, 5, 9 is opstamp 9, which each entry's cloned cursor must report
  // instead of starting over at 1.
  FakeCursor cursor(queue_, 2);
  auto manager = SegmentManager::from_committed(
      {registry_.new_segment_meta(id_of(1), 3), registry_.new_segment_meta(id_of(2), 4)}, &cursor);
  auto entries = manager->entries_for_merge(std::vector{id_of(1), id_of(2)});
  ASSERT_TRUE(entries.ok());
  for (const auto& e : *entries) {
    EXPECT_EQ(e.cursor()->pending_opstamp(), 9u);
    EXPECT_FALSE(e.alive_docs().has_value());
  }
}

TEST(MergeOperationTest, LiveUntilLastHandleAndWaiters) {
  MergeOperationInventory inventory;
  inventory.wait_until_none_live();  // returns at once
  // Held in an optional so that reset can drop this handle at a chosen moment further down.
  std::optional<MergeOperation> op(MergeOperation(inventory, 7, {id_of(1), id_of(2)}));
  MergeOperation other(inventory, 8, {id_of(3)});
  EXPECT_EQ(op->delete_opstamp(), 7u);
  EXPECT_EQ(inventory.ids_in_merge(),
            (std::unordered_set<SegmentId>{id_of(1), id_of(2), id_of(3)}));
  { MergeOperation gone = other; }
  other = *op;  // the operation over id 3 loses its last handle
  EXPECT_EQ(inventory.ids_in_merge(), (std::unordered_set<SegmentId>{id_of(1), id_of(2)}));

  // Atomic because the waiter thread writes it while the test thread reads it.
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    inventory.wait_until_none_live();
    returned = true;
  });
  op.reset();
  // This check cannot race: `other` was assigned from `op` above, so the operation stays live and
  // the waiter cannot have returned, however the threads are scheduled.
  EXPECT_FALSE(returned.load());  // `other` still shares the operation
  other = MergeOperation(inventory, 9, {});
  // The empty operation is live too; releasing it frees the waiter.
  { MergeOperation drop = std::move(other); }
  // Join returns only if the waiter was woken, so a missed wake-up would show as a hang here
  // rather than a failed check.
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(inventory.ids_in_merge().empty());
}

}  // namespace
}  // namespace fulmex::indexer
