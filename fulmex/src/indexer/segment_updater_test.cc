/*
 * Drives a real SegmentUpdater over an index in a temporary folder, with fakes for the policy, the
 * segment merger and the deletes. Most entries are bare metas with invented document counts and no
 * files behind them, so the checks look at meta.json, the registers, the returned results and the
 * log. Gates hold a task or a merge at a known point, which lets a test place a stop, a commit or
 * a collection in the middle of it. Objects captured by the merge and delete callbacks are
 * declared before the updater, so they outlive its threads.
 */
#include "fulmex/src/indexer/segment_updater.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "fulmex/src/indexer/garbage_collection.h"
#include "fulmex/src/indexer/testing_fakes.h"
#include "fulmex/common/worker_pool.h"
#include "testing/temp_dir/temp_dir.h"

namespace fulmex::indexer {
namespace {

namespace fs = std::filesystem;
using index::SegmentId;
using index::SegmentMeta;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // bound of every wait; never reached when things work

// The ids differ in their first byte, which also comes first in print: id_of(2) reads
// 02000000-0000-0000-0000-000000000000.
SegmentId id_of(uint8_t n) {
  SegmentId::Bytes b{};
  b[0] = n;
  return SegmentId::from_bytes(b);
}

using vorn::testing::read_file;

// A gate a test opens once; waiting on it is bounded.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    // Stays true once set, so a wait() that starts after open() returns at once and no wakeup can
    // be missed.
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    // Gives false when the time runs out. The predicate keeps a spurious wakeup from passing for
    // an opened gate.
    return cv_.wait_for(lock, kWait, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Records what it is offered and where it runs; blocks while `hold` is set.
class RecordingPolicy final : public MergePolicy {
 public:
  std::string debug_string() const override { return "RecordingPolicy"; }
  std::vector<MergeCandidate> compute_merge_candidates(
      std::span<const SegmentMeta> segments) const override {
    // Read without the mutex, so a test sets `hold` before it hands the policy to the updater.
    if (hold) {
      // Tells the test that the calling thread has arrived here and is about to block.
      entered.open();
      hold->wait();
    }
    std::lock_guard lock(mu);
    thread_name = common::WorkerPool::current_thread_name();
    // The uncommitted and the committed list of one round land in the same set, and so do later
    // rounds. A test that wants a fresh view installs a new policy.
    for (const auto& m : segments) offered.insert(m.id());
    return {};
  }
  Gate* hold = nullptr;
  // These members are mutable because the interface makes the recording method const.
  mutable Gate entered;
  mutable std::mutex mu;
  mutable std::set<SegmentId> offered;
  mutable std::string thread_name;
};

class CapturedLog {
 public:
  CapturedLog() { vorn::base::log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)); }
  // Runs before `out_` is destroyed, which matters because the sink writes to that stream through
  // a reference.
  ~CapturedLog() { vorn::base::log::set_sink(nullptr); }
  std::string text() {
    vorn::base::log::target("fulmex::indexer::segment_updater").flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
};

class SegmentUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema::SchemaBuilder builder;
    ASSERT_TRUE(builder.add_u64_field("n", schema::NumericOptions().set_indexed()).ok());
    auto index = index::Index::create_in_dir(folder_.path(), std::move(builder).build());
    ASSERT_TRUE(index.ok()) << index.error().to_string();
    // The index comes out of a Result that can only be checked in SetUp(), so the member is an
    // optional filled here.
    index_.emplace(std::move(index).value());
  }

  SegmentUpdater make(SegmentUpdaterServices services = {}, size_t merge_threads = 4) {
    // The updater works on a copy of the index. The tests count on both copies sharing one segment
    // registry, since entry() registers its metas through `index_`.
    auto updater = SegmentUpdater::create(*index_, opstamps_,
                                          std::make_unique<testing::FakeCursor>(queue_),
                                          merge_threads, std::move(services));
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function
    // has to give one.
    EXPECT_TRUE(updater.ok()) << updater.error().to_string();
    return std::move(updater).value();
  }
  // A segment meta registered in the index, as an indexing worker makes one.
  SegmentEntry entry(SegmentId id, uint32_t max_doc, uint32_t deleted = 0) {
    SegmentMeta meta = index_->segment_registry().new_segment_meta(id, max_doc);
    // The 1 is the delete opstamp, which turns up again in the expected meta.json of the commit
    // test.
    if (deleted > 0) meta = meta.with_delete_meta(deleted, 1);
    return SegmentEntry(meta, std::make_unique<testing::FakeCursor>(queue_));
  }
  // Adds and commits `entries`; gives the commit's result.
  Result<uint64_t> add_and_commit(const SegmentUpdater& u, std::vector<SegmentEntry> entries,
                                  uint64_t opstamp) {
    for (auto& e : entries) {
      // Each add is waited for, so the first failure is returned and no commit is scheduled after
      // it.
      auto added = u.schedule_add_segment(std::move(e)).wait();
      if (!added.ok()) return std::move(added).error();
    }
    return u.schedule_commit(opstamp, std::nullopt).wait();
  }
  std::string meta_json() { return read_file(folder_.path() / "meta.json"); }

  vorn::testing::TempDir folder_{"segment-updater"};
  std::optional<index::Index> index_;
  // Also shows whether an updater still exists: its Inner holds a second reference, which the
  // last-handle test watches.
  std::shared_ptr<OpstampCounter> opstamps_ = std::make_shared<OpstampCounter>(0);
  // Opstamps of the fake deletes, shared by the cursors made in this fixture. A value pushed later
  // becomes visible to cursors that already exist.
  std::shared_ptr<std::vector<uint64_t>> queue_ = std::make_shared<std::vector<uint64_t>>();
};

TEST_F(SegmentUpdaterTest, CommitWritesMetaLargestFirst) {
  SegmentUpdater u = make();
  // Keeps automatic merges out, so that the segment list changes through the test's own calls
  // alone.
  u.set_merge_policy(std::make_shared<NoMergePolicy>());
  // A commit with no segments still writes meta.json and moves its opstamp to 3.
  ASSERT_EQ(*add_and_commit(u, {}, 3), 3u);
  EXPECT_NE(meta_json().find("  \"segments\": [],\n"), std::string::npos);
  EXPECT_NE(meta_json().find("  \"opstamp\": 3\n}\n"), std::string::npos);

  // Fully deleted and empty segments leave; the rest sorted by max_doc.
  auto committed = add_and_commit(
      u, {entry(id_of(1), 5), entry(id_of(2), 9, 2), entry(id_of(3), 4, 4), entry(id_of(4), 7)},
      11);
  ASSERT_TRUE(committed.ok()) << committed.error().to_string();
  // Id 3 has 4 of 4 documents deleted and is absent. Id 2 still shows max_doc 9 with 2 deleted, as
  // max_doc counts deleted documents too, and it sorts by that 9. The commit had no payload, so no
  // such key appears.
  EXPECT_EQ(meta_json(), R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [
    {
      "segment_id": "02000000-0000-0000-0000-000000000000",
      "max_doc": 9,
      "deletes": {
        "num_deleted_docs": 2,
        "opstamp": 1
      }
    },
    {
      "segment_id": "04000000-0000-0000-0000-000000000000",
      "max_doc": 7,
      "deletes": null
    },
    {
      "segment_id": "01000000-0000-0000-0000-000000000000",
      "max_doc": 5,
      "deletes": null
    }
  ],
  "schema": [
    {
      "name": "n",
      "type": "u64",
      "options": {
        "indexed": true,
        "fieldnorms": false,
        "fast": false,
        "stored": false
      }
    }
  ],
  "opstamp": 11
}
)");
  EXPECT_EQ(u.load_meta()->opstamp, 11u);
  EXPECT_EQ(u.segment_manager().committed_metas().size(), 3u);
}

TEST_F(SegmentUpdaterTest, StoppedUpdaterRefusesAndNeverFakesACommit) {
  SegmentUpdater u = make();
  RecordingPolicy blocking;
  Gate hold;
  blocking.hold = &hold;
  // The deleter does nothing because the policy is a local variable of the test.
  u.set_merge_policy(std::shared_ptr<const MergePolicy>(&blocking, [](const MergePolicy*) {}));
  // The add task blocks inside the policy, so the commit behind it runs
  // after the stop.
  auto added = u.schedule_add_segment(entry(id_of(1), 3));
  // Confirms that the add has reached the policy and now occupies the updater thread, which keeps
  // the commit in the queue.
  ASSERT_TRUE(blocking.entered.wait());
  // Accepted, since the stop flag is not set yet. Its refusal comes later, from the check made
  // just before meta.json would be written.
  auto commit = u.schedule_commit(5, std::nullopt);
  u.stop();
  hold.open();
  // The add was running before the stop, and nothing in its task looks at the flag afterwards.
  EXPECT_TRUE(std::move(added).wait().ok());
  auto committed = std::move(commit).wait();
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().kind(), FulmexError::Kind::kSystemError);
  EXPECT_EQ(committed.error().text(), "Segment updater killed");
  EXPECT_NE(meta_json().find("\"opstamp\": 0"), std::string::npos);  // never rewritten

  // Both calls are now refused at scheduling, without a task being queued. The lambda turns the
  // commit's Result<uint64_t> into a Result<void>, so that one loop can check both.
  for (auto refused : {u.schedule_add_segment(entry(id_of(2), 3)).wait(),
                       [&]() -> Result<void> {
                         auto r = u.schedule_commit(6, std::nullopt).wait();
                         if (!r.ok()) return std::move(r).error();
                         return {};
                       }()}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "Segment updater killed");
  }
  // The merge path keeps its quiet skip.
  EXPECT_TRUE(u.save_metas(9, std::nullopt).ok());
  // `u` was declared before the policy and is destroyed after it, so the local policy has to be
  // swapped out while it still exists.
  u.set_merge_policy(std::make_shared<NoMergePolicy>());
}

TEST_F(SegmentUpdaterTest, OpstampsAndMergeOffers) {
  SegmentUpdater u = make();
  auto policy = std::make_shared<RecordingPolicy>();
  u.set_merge_policy(policy);
  // A dropped result does not stop the registration.
  { auto dropped = u.schedule_add_segment(entry(id_of(1), 3)); }
  // Tasks run in the order of scheduling, so waiting for the commit also waits for the add whose
  // result was dropped.
  ASSERT_TRUE(u.schedule_commit(100, std::nullopt).wait().ok());
  EXPECT_EQ(opstamps_->peek(), 2u);  // one per add and one per commit
  EXPECT_EQ(policy->thread_name, "segment_updater");
  // A lone committed segment without deletes is not offered...
  EXPECT_TRUE(policy->offered.empty());
  ASSERT_TRUE(u.schedule_add_segment(entry(id_of(2), 3)).wait().ok());
  // After the add, id 1 is alone among the committed and id 2 alone among the uncommitted, so
  // neither was offered. The commit puts both in one list, which now has two members.
  ASSERT_TRUE(u.schedule_commit(101, std::nullopt).wait().ok());
  // ...two are.
  EXPECT_EQ(policy->offered, (std::set<SegmentId>{id_of(1), id_of(2)}));
  EXPECT_EQ(opstamps_->peek(), 4u);

  // A new recorder, because the first one still holds the ids of earlier rounds.
  auto other = std::make_shared<RecordingPolicy>();
  u.set_merge_policy(other);
  // A lone uncommitted segment is offered once it has a deleted document.
  ASSERT_TRUE(u.schedule_add_segment(entry(id_of(9), 3, 1)).wait().ok());
  // Ids 1 and 2 are offered again as a committed pair. Id 9 is alone in its list, but its 1
  // deleted document keeps that list from being cleared.
  EXPECT_EQ(other->offered, (std::set<SegmentId>{id_of(1), id_of(2), id_of(9)}));
  EXPECT_EQ(opstamps_->peek(), 5u);
}

// A merge writer that records where it ran and what it got.
struct FakeMerger {
  std::mutex mu;
  std::vector<std::vector<SegmentId>> calls;
  std::set<std::string> threads;
  // The returned function points back to this object, so the merger has to outlive the updater.
  // `docs` is reported as the merged size whatever the sources contain.
  MergeSegmentsFn fn(uint32_t docs) {
    return [this, docs](const index::Index&, const std::vector<index::Segment>& sources,
                        const index::Segment&) -> Result<uint32_t> {
      std::lock_guard lock(mu);
      // Kept as a vector and not a set, so that a test can check the order in which the sources
      // arrive.
      std::vector<SegmentId> ids;
      for (const auto& s : sources) ids.push_back(s.id());
      calls.push_back(ids);
      threads.insert(common::WorkerPool::current_thread_name());
      return docs;
    };
  }
};

TEST_F(SegmentUpdaterTest, MergeOfCommittedRewritesMetaUncommittedDoesNot) {
  FakeMerger merger;
  // The null first member leaves out the delete service, so entries reach the merger as they were
  // registered.
  SegmentUpdater u = make({nullptr, merger.fn(6)});
  u.set_merge_policy(std::make_shared<NoMergePolicy>());
  ASSERT_TRUE(add_and_commit(u, {entry(id_of(1), 2), entry(id_of(2), 4)}, 7).ok());

  // Uncommitted sources: meta.json untouched, the result stays uncommitted.
  ASSERT_TRUE(u.schedule_add_segment(entry(id_of(3), 1)).wait().ok());
  ASSERT_TRUE(u.schedule_add_segment(entry(id_of(4), 1)).wait().ok());
  const std::string before = meta_json();
  // Id 4 is named before id 3 on purpose; the check of `merger.calls[0]` then shows that the
  // caller's order reaches the merger.
  auto merged = u.start_merge(u.make_merge_operation({id_of(4), id_of(3)})).wait();
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  ASSERT_TRUE(merged->has_value());
  // The 6 is the fake's answer and not the sum of the sources, which would be 1 + 1 = 2. It shows
  // that the merger's count becomes max_doc.
  EXPECT_EQ((*merged)->max_doc(), 6u);
  EXPECT_EQ(meta_json(), before);
  const SegmentId uncommitted_result = (*merged)->id();
  // One uncommitted entry is left: the result has taken the place of ids 3 and 4.
  EXPECT_TRUE(u.segment_manager().read([&](const SegmentRegisters& r) {
    return r.uncommitted.size() == 1 && r.uncommitted.get(uncommitted_result).has_value();
  }));

  // Committed sources: rewritten with the last commit's opstamp.
  auto op = u.make_merge_operation({id_of(2), id_of(1)});
  // The operation takes its delete opstamp from the last commit, which was 7.
  EXPECT_EQ(op.delete_opstamp(), 7u);
  merged = u.start_merge(std::move(op)).wait();
  ASSERT_TRUE(merged.ok());
  const std::string text = meta_json();
  EXPECT_NE(text.find((*merged)->id().uuid_string()), std::string::npos);
  EXPECT_EQ(text.find(id_of(1).uuid_string()), std::string::npos);
  // Still 7: the rewrite after a merge does not count as a new commit.
  EXPECT_NE(text.find("\"opstamp\": 7\n"), std::string::npos);
  ASSERT_EQ(merger.calls.size(), 2u);
  EXPECT_EQ(merger.calls[0], (std::vector{id_of(4), id_of(3)}));
  EXPECT_TRUE(u.wait_merging_thread().ok());
  EXPECT_EQ(u.merge_operations().num_live(), 0u);
}

TEST_F(SegmentUpdaterTest, MergeRefusalsAndEmptyResult) {
  FakeMerger merger;
  SegmentUpdater u = make({nullptr, merger.fn(1)});
  u.set_merge_policy(std::make_shared<NoMergePolicy>());
  // Every document of both segments is deleted, so the commit drops them and leaves the committed
  // register empty.
  ASSERT_TRUE(add_and_commit(u, {entry(id_of(1), 2, 2), entry(id_of(2), 3, 3)}, 4).ok());
  // Fully deleted committed segments left meta.json, so add two more.
  ASSERT_TRUE(add_and_commit(u, {entry(id_of(5), 2)}, 5).ok());
  ASSERT_TRUE(u.schedule_add_segment(entry(id_of(6), 2)).wait().ok());

  CapturedLog log;
  // Id 5 is committed and id 6 is not, so the two sit in different registers and cannot be merged.
  auto mixed = u.start_merge(u.make_merge_operation({id_of(5), id_of(6)})).wait();
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().kind(), FulmexError::Kind::kInvalidArgument);
  EXPECT_NE(log.text().find("Starting the merge failed for the following reason. This is not "
                            "fatal. An invalid argument was passed: 'Merge operation sent for "
                            "segments that are not all uncommitted or committed.'"),
            std::string::npos);
  // The refused operation has given its ids back, so both segments are free for another merge.
  EXPECT_TRUE(u.merge_operations().ids_in_merge().empty());

  auto empty = u.start_merge(u.make_merge_operation({})).wait();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "Segment_ids cannot be empty.");

  // Sources without live documents: nothing is created, the sources go.
  ASSERT_TRUE(u.schedule_add_segment(entry(id_of(7), 2, 2)).wait().ok());
  ASSERT_TRUE(u.schedule_add_segment(entry(id_of(8), 0)).wait().ok());
  // Id 7 has 2 of 2 documents deleted and id 8 holds none, so the live count is 0 and the merge
  // ends before a target segment is made.
  auto none = u.start_merge(u.make_merge_operation({id_of(7), id_of(8)})).wait();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Covers the whole test: neither the refused merges nor the one without live documents reached
  // the merger.
  EXPECT_TRUE(merger.calls.empty());
  // Ids 7 and 8 left the register although no result replaced them; id 6 was not part of the merge
  // and stays.
  EXPECT_TRUE(u.segment_manager().read([](const SegmentRegisters& r) {
    return r.uncommitted.size() == 1 && r.uncommitted.get(id_of(6)).has_value();
  }));
  EXPECT_NE(log.text().find("End merge None"), std::string::npos);
}

TEST_F(SegmentUpdaterTest, MergePanicBecomesError) {
  struct Case {
    std::function<void()> fail;
    std::string expected;
  };
  // One case for each way of reading the failure: what() of an exception, a type that is not
  // known, and a string literal.
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("disk on fire"); }, "Merge thread panicked: disk on fire"},
      {[] { throw 42; }, "Merge thread panicked: UNKNOWN"},
      {[] { throw "fixed text"; }, "Merge thread panicked: fixed text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    CapturedLog log;
    SegmentUpdater u = make({nullptr, [&](const index::Index&, const std::vector<index::Segment>&,
                                         const index::Segment&) -> Result<uint32_t> {
                               c.fail();
                               return 0u;
                             }});
    u.set_merge_policy(std::make_shared<NoMergePolicy>());
    for (int i = 0; i < 2; ++i) {
      // Nothing is committed in any case, so each new updater over the same index starts with
      // empty registers and ends up with just these two entries.
      ASSERT_TRUE(u.schedule_add_segment(entry(SegmentId::generate_random(), 2)).wait().ok());
    }
    std::vector<SegmentId> ids;
    // The ids are random, so they are read back from the register.
    for (const auto& e : u.segment_manager().all_entries()) ids.push_back(e.segment_id());
    auto merged = u.start_merge(u.make_merge_operation(ids)).wait();
    ASSERT_FALSE(merged.ok());
    EXPECT_EQ(merged.error().kind(), FulmexError::Kind::kSystemError);
    EXPECT_EQ(merged.error().text(), c.expected);
    // The error can arrive before the job has released its operation, so this waits until none is
    // live.
    EXPECT_TRUE(u.wait_merging_thread().ok());
    // The sources stay, and the pool thread survives for the next merge.
    EXPECT_EQ(u.segment_manager().all_entries().size(), 2u);
    EXPECT_EQ(log.text().find("uncaught merge panic"), std::string::npos);
  }
}

TEST_F(SegmentUpdaterTest, MergePoolThreadNames) {
  // Four merges that wait for each other occupy all four threads at once.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::set<std::string> names, os_names;
  SegmentUpdater u = make({nullptr, [&](const index::Index&, const std::vector<index::Segment>&,
                                       const index::Segment&) -> Result<uint32_t> {
                             // Linux limits a thread name to 16 bytes with its terminator;
                             // "merge_thread_0" needs 15 and fits uncut.
                             char os_name[16] = {};
                             pthread_getname_np(pthread_self(), os_name, sizeof(os_name));
                             std::unique_lock lock(mu);
                             names.insert(common::WorkerPool::current_thread_name());
                             os_names.insert(os_name);
                             ++inside;
                             cv.notify_all();
                             // Each merge stays until the fourth has come in, so no thread can
                             // serve two of them. With fewer than four running at once the wait
                             // times out and the merge fails.
                             if (!cv.wait_for(lock, kWait, [&] { return inside >= 4; })) {
                               return FulmexError::internal_error("merges did not overlap");
                             }
                             return 1u;
                           }});
  u.set_merge_policy(std::make_shared<NoMergePolicy>());
  std::vector<FutureResult<std::optional<SegmentMeta>>> merges;
  for (uint8_t i = 0; i < 4; ++i) {
    // Gives the pairs 1 and 2, 3 and 4, 5 and 6, 7 and 8, so no two merges share a source.
    ASSERT_TRUE(u.schedule_add_segment(entry(id_of(2 * i + 1), 1)).wait().ok());
    ASSERT_TRUE(u.schedule_add_segment(entry(id_of(2 * i + 2), 1)).wait().ok());
    // Not waited for inside the loop, because a merge cannot finish before the other three have
    // started.
    merges.push_back(u.start_merge(u.make_merge_operation({id_of(2 * i + 1), id_of(2 * i + 2)})));
  }
  for (auto& m : merges) EXPECT_TRUE(std::move(m).wait().ok());
  const std::set<std::string> expected = {"merge_thread_0", "merge_thread_1", "merge_thread_2",
                                          "merge_thread_3"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(os_names, expected);
}

TEST_F(SegmentUpdaterTest, GarbageCollectionKeepsLiveAndInFlightFiles) {
  Gate writing, release;
  fs::path in_flight;
  SegmentUpdater u = make({nullptr, [&](const index::Index&, const std::vector<index::Segment>&,
                                       const index::Segment& target) -> Result<uint32_t> {
                             auto handle = target.open_write(index::SegmentFileKind::kIdxFile);
                             if (!handle.ok()) return FulmexError::internal_error("open");
                             (void)handle->terminate_ref();
                             // Set before the gate opens, so the test thread can read the path
                             // once its wait on `writing` has returned.
                             in_flight = target.meta().relative_path(index::SegmentFileKind::kIdxFile);
                             writing.open();
                             release.wait();
                             return 1u;
                           }});
  u.set_merge_policy(std::make_shared<NoMergePolicy>());
  const auto& dir = index_->directory();
  // Writes one byte under the given name through the index's directory, which also enters the file
  // in its list of managed files.
  auto write = [&](const char* name) {
    const uint8_t byte = 1;
    ASSERT_TRUE(dir.atomic_write(name, std::span(&byte, 1)).ok());
  };
  SegmentEntry live = entry(id_of(1), 3);
  const std::string live_file = live.meta().relative_path(index::SegmentFileKind::kStoreFile);
  write(live_file.c_str());
  write("0900000000000000000000000000000.idx");  // named by no live meta
  write("gone.term");
  fs::remove(folder_.path() / "gone.term");  // managed, but already missing

  // Moved, so that the test keeps no copy of this meta. A copy could make the segment count as in
  // use and hold its file back from the last collection.
  ASSERT_TRUE(add_and_commit(u, {std::move(live), entry(id_of(2), 1)}, 2).ok());
  EXPECT_TRUE(fs::exists(folder_.path() / live_file));
  EXPECT_TRUE(fs::exists(folder_.path() / "meta.json"));
  EXPECT_FALSE(fs::exists(folder_.path() / "0900000000000000000000000000000.idx"));
  // A managed file that is already gone from disk is dropped from the list instead of making the
  // collection fail.
  EXPECT_FALSE(dir.list_managed_files().contains("gone.term"));

  auto merge = u.start_merge(u.make_merge_operation({id_of(1), id_of(2)}));
  ASSERT_TRUE(writing.wait());
  // Run from the test thread while the merge is held between writing its file and registering its
  // result.
  auto gc = garbage_collect_files(*index_);
  ASSERT_TRUE(gc.ok());
  // No register names the new segment yet. The file survives because run_merge() created the
  // target in the index's registry before the merger was called.
  EXPECT_TRUE(fs::exists(folder_.path() / in_flight));
  release.open();
  auto merged = std::move(merge).wait();
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  EXPECT_TRUE(fs::exists(folder_.path() / in_flight));
  // The sources' files fall to the collection at the end of the merge.
  EXPECT_FALSE(fs::exists(folder_.path() / live_file));
}

// Applies every queued delete below the target: skips the cursor and, when
// something was skipped, records one more deleted document.
struct FakeDeletes {
  std::mutex mu;
  std::vector<std::pair<SegmentId, uint64_t>> calls;
  std::optional<SegmentId> failing;
  AdvanceDeletesFn fn() {
    return [this](const index::Segment&, SegmentEntry& entry, uint64_t target) -> Result<void> {
      std::lock_guard lock(mu);
      // Recorded before the failure check, so attempts that fail are counted too.
      calls.emplace_back(entry.segment_id(), target);
      // An unset `failing` compares unequal to every id, so no call fails until a test sets it.
      if (failing == entry.segment_id()) return FulmexError::internal_error("delete file");
      auto* cursor = static_cast<testing::FakeCursor*>(entry.cursor());
      // With a queue of {3} and target 7 the position goes from 0 to 1, and the entry gets one
      // more deleted document under delete opstamp 7. If nothing was skipped the meta stays as it
      // is.
      const size_t before = cursor->position();
      cursor->skip_below(target);
      if (cursor->position() > before) {
        entry.set_meta(entry.meta().with_delete_meta(entry.meta().num_deleted_docs() + 1, target));
      }
      return {};
    };
  }
};

TEST_F(SegmentUpdaterTest, DeletesAtCommitAndAtTheEndOfAMerge) {
  FakeDeletes deletes;
  Gate merging, release;
  SegmentUpdater u = make({deletes.fn(), [&](const index::Index&, const std::vector<index::Segment>&,
                                            const index::Segment&) -> Result<uint32_t> {
                             merging.open();
                             release.wait();
                             return 4u;
                           }});
  u.set_merge_policy(std::make_shared<NoMergePolicy>());
  // Stamped 3 and thus below the commit at 7, so the commit applies it to both segments.
  queue_->push_back(3);
  ASSERT_TRUE(add_and_commit(u, {entry(id_of(1), 5), entry(id_of(2), 5)}, 7).ok());
  EXPECT_EQ(u.load_meta()->segments[0].num_deleted_docs(), 1u);

  // A delete stamped 8 arrives while the merge (deletes up to 7) runs and is
  // committed at 10: the end of the merge applies it to the result.
  auto merge = u.start_merge(u.make_merge_operation({id_of(1), id_of(2)}));
  // By now the merge has applied deletes up to 7 and cloned its cursor, so the 8 pushed next
  // cannot get in through the sources.
  ASSERT_TRUE(merging.wait());
  queue_->push_back(8);
  // Runs while the merge is held, since commits use the updater thread and not a merge thread. It
  // raises the committed opstamp from 7 to 10.
  ASSERT_TRUE(u.schedule_commit(10, std::nullopt).wait().ok());
  // Forgets the calls made for the two commits and the sources, so that what follows belongs to
  // the end of the merge.
  deletes.calls.clear();
  release.open();
  auto merged = std::move(merge).wait();
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  // One call, for the merged segment with target 10: the stamp 8 was pending on its cursor and
  // lies below the committed opstamp.
  ASSERT_EQ(deletes.calls.size(), 1u);
  EXPECT_EQ(deletes.calls[0], std::pair((*merged)->id(), uint64_t{10}));
  // The returned meta is the one from before those deletes; meta.json has both.
  EXPECT_FALSE((*merged)->delete_meta().has_value());
  ASSERT_EQ(u.load_meta()->segments.size(), 1u);
  EXPECT_EQ(u.load_meta()->segments[0].delete_opstamp(), 10u);
  EXPECT_EQ(u.load_meta()->opstamp, 10u);

  // A failing delete application fails the commit and changes nothing.
  deletes.failing = id_of(5);
  // Adding a segment applies no deletes, so this succeeds and the failure shows up at the commit.
  ASSERT_TRUE(u.schedule_add_segment(entry(id_of(5), 2)).wait().ok());
  const std::string before = meta_json();
  auto failed = u.schedule_commit(11, std::nullopt).wait();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "delete file");
  EXPECT_EQ(meta_json(), before);
  // The commit failed while working on copies, so id 5 was not moved to the committed register.
  EXPECT_TRUE(u.segment_manager().read(
      [](const SegmentRegisters& r) { return r.uncommitted.get(id_of(5)).has_value(); }));
}

TEST_F(SegmentUpdaterTest, MergeErrorIsReturnedAndReleasesTheSources) {
  CapturedLog log;
  SegmentUpdater u = make({nullptr, [](const index::Index&, const std::vector<index::Segment>&,
                                       const index::Segment&) -> Result<uint32_t> {
                             return FulmexError::internal_error("no space");
                           }});
  u.set_merge_policy(std::make_shared<NoMergePolicy>());
  ASSERT_TRUE(u.schedule_add_segment(entry(id_of(1), 2)).wait().ok());
  ASSERT_TRUE(u.schedule_add_segment(entry(id_of(2), 2)).wait().ok());
  auto merged = u.start_merge(u.make_merge_operation({id_of(1), id_of(2)})).wait();
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().text(), "no space");
  // A failed merge answers its waiter first and releases its operation afterwards, so the check of
  // the ids has to wait for that.
  EXPECT_TRUE(u.wait_merging_thread().ok());
  EXPECT_TRUE(u.merge_operations().ids_in_merge().empty());
  EXPECT_NE(log.text().find("Merge of [Seg(\"01000000\"), Seg(\"02000000\")] was cancelled: "
                            "InternalError(\"no space\")"),
            std::string::npos)
      << log.text();
}

TEST_F(SegmentUpdaterTest, MergeOutlivesStopAndTheLastHandle) {
  Gate merging, release;
  // Held in an optional so that the test can drop its own handle while the merge is still running.
  std::optional<SegmentUpdater> u = make({nullptr, [&](const index::Index&,
                                                       const std::vector<index::Segment>&,
                                                       const index::Segment&) -> Result<uint32_t> {
    merging.open();
    release.wait();
    return 1u;
  }});
  u->set_merge_policy(std::make_shared<NoMergePolicy>());
  ASSERT_TRUE(u->schedule_add_segment(entry(id_of(1), 2)).wait().ok());
  ASSERT_TRUE(u->schedule_add_segment(entry(id_of(2), 2)).wait().ok());
  auto merge = u->start_merge(u->make_merge_operation({id_of(1), id_of(2)}));
  ASSERT_TRUE(merging.wait());
  // The merge is already in the merger and goes on. The stop takes effect when the merge tries to
  // schedule its end-merge task.
  u->stop();
  u.reset();  // the merge job now holds the last handle, on a merge thread
  release.open();
  auto merged = std::move(merge).wait();
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().text(), "Segment updater killed");
  // The updater goes away on that merge thread; wait (bounded) until it has.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The fixture holds one reference to the counter and the updater's Inner another, so a count of
  // 1 means that Inner is gone. Its destruction gives no signal to wait on, hence the polling with
  // a deadline.
  while (opstamps_.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(opstamps_.use_count(), 1);
}

TEST_F(SegmentUpdaterTest, ConcurrentAddsAndCommits) {
  SegmentUpdater u = make();
  u.set_merge_policy(std::make_shared<NoMergePolicy>());
  constexpr int kThreads = 4, kPerThread = 25;
  std::vector<std::thread> threads;
  // Workers count failures and the main thread checks the total, because an ASSERT inside a worker
  // would leave only that worker's lambda.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Random ids keep the threads from replacing each other's entries, and each segment has 1
        // to 4 documents, so no commit drops it as empty.
        if (!u.schedule_add_segment(entry(SegmentId::generate_random(), 1 + t)).wait().ok()) {
          ++failures;
        }
        // True for i = 4, 9, 14, 19 and 24, which gives 5 commits per thread and 20 in all. Their
        // opstamps run from 1004 to 1324 and may reach the updater out of numeric order.
        if (i % 5 == 4 && !u.schedule_commit(1000 + t * 100 + i, std::nullopt).wait().ok()) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Scheduled after all threads have joined, so it runs behind their tasks and leaves a known last
  // opstamp.
  ASSERT_TRUE(u.schedule_commit(5000, std::nullopt).wait().ok());
  // 4 threads with 25 segments each make 100, so a smaller number would mean that an add was lost
  // between commits.
  EXPECT_EQ(u.load_meta()->segments.size(), size_t{kThreads * kPerThread});
  EXPECT_TRUE(u.segment_manager().read([](const SegmentRegisters& r) {
    return r.uncommitted.size() == 0;
  }));
}

}  // namespace
}  // namespace fulmex::indexer
