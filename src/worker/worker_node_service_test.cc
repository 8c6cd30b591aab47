// The node core against a scripted leader, a recording set of shard writers
// and the fake meta service over loopback gRPC.
#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/eventually.h"
#include "testing/runtime/test_runtime.h"
#include "vorn_shard/utils/frag_id/fake_frag_id_generator.h"
#include "vorn_shard/utils/schema/test_columns.h"
#include "vorn_system/async/blocking_pool.h"
#include "worker/heartbeat.h"
#include "worker/worker_grpc_service.h"
#include "worker/worker_node_service.h"
#include "worker/worker_server.h"

namespace vorn::worker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using shard::utils::schema::test_columns::col;
using shard::utils::schema::test_columns::kLong;
using shard::utils::schema::test_columns::kLongLong;
using shard::utils::schema::test_columns::kVarchar;

// The leader's address as the test sets it, read by the node's tasks.
class LeaderSlot {
 public:
  // The lock is needed because the test thread writes the address while tasks on the runtime may
  // be reading it.
  void set(std::string address) {
    std::lock_guard lock(mu_);
    address_ = std::move(address);
  }
  // Returns a copy, so the lock is released before the caller uses the address and is never held
  // across a suspension.
  std::string get() {
    std::lock_guard lock(mu_);
    return address_;
  }

 private:
  std::mutex mu_;
  std::string address_;
};

// `on_release`, when given, is called as the core lets go of the lookup.
class ScriptedLeader final : public LeaderLookup {
 public:
  explicit ScriptedLeader(std::shared_ptr<LeaderSlot> slot, std::function<void()> on_release = {})
      : slot_(std::move(slot)), on_release_(std::move(on_release)) {}
  // The callback runs in the destructor because the core owns the lookup through a unique_ptr. The
  // moment of destruction is therefore the moment the core lets go, whether through release_leader
  // or the end of the core itself.
  ~ScriptedLeader() override {
    if (on_release_) on_release_();
  }
  asio::awaitable<base::Result<std::string>> get_leader_address() override {
    std::string address = slot_->get();
    // An empty slot plays the part of an unknown leader. The core turns this error into "get meta
    // service url failed", which the tests without a leader look for.
    if (address.empty()) co_return base::Error("Leader address is empty");
    co_return address;
  }

 private:
  // Shared with the fixture, so a test can move the leader after the lookup has been handed over
  // to the core.
  std::shared_ptr<LeaderSlot> slot_;
  std::function<void()> on_release_;
};

// Records every call; add_shard answers from a script (default: success).
struct WriterLog {
  // Guards the plain members below. The shutdown counter is atomic and is raised without it.
  std::mutex mu;
  std::vector<std::string> calls;
  std::deque<base::Status> add_answers;
  // Ids that currently have a writer: a successful add_shard inserts here and take_shard erases. A
  // test may also insert an id directly to fake a writer that the status register does not know.
  std::set<uint64_t> kept;
  std::atomic<int> shutdowns{0};
  MetaReresolve reresolve;  // the last one a shard was given
  // Takes the mutex itself, and std::mutex is not recursive, so a caller must not hold `mu` when
  // it calls this. The methods of the writer set therefore note first and lock afterwards.
  void note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// A writer set that keeps its state in a shared WriterLog. The set itself is moved into the
// dispatch, so the log is the test's way to see the calls and to steer the answers.
class RecordingWriters final : public ShardWriterSet {
 public:
  explicit RecordingWriters(std::shared_ptr<WriterLog> log) : log_(std::move(log)) {}

  // Notes the call, then settles the answer under the lock: a scripted answer if one is queued,
  // otherwise success. An id that is already kept overrides both with "Shard already exists", and
  // an id is kept only when the final answer is success.
  asio::awaitable<base::Status> add_shard(shard::utils::ShardMeta meta, shard::utils::schema::IndexMeta,
                                          shard::utils::GrpcMetaClient,
                                          std::shared_ptr<const shard::utils::frag_id::FragPathGenerator>,
                                          MetaReresolve reresolve) override {
    // Noted before the answer is known, so a refused add shows up in the call list as well.
    log_->note(fmt::format("add {} writer={} cdc={}/{} upload={}/{}", meta.shard_id, meta.shard_writer,
                           meta.cdc_s3_bucket, meta.cdc_s3_prefix, meta.s3_frag_upload_bucket,
                           meta.s3_frag_upload_prefix));
    EXPECT_TRUE(static_cast<bool>(reresolve));
    base::Status answer;
    {
      std::lock_guard lock(log_->mu);
      // Stored even when the add is refused, so the log holds the callback of the latest call, not
      // of the latest success.
      log_->reresolve = reresolve;
      if (!log_->add_answers.empty()) {
        answer = log_->add_answers.front();
        log_->add_answers.pop_front();
      }
      if (log_->kept.contains(meta.shard_id)) {
        answer = base::Error(fmt::format("Shard already exists, shard_id={}", meta.shard_id));
      }
      if (answer.ok()) log_->kept.insert(meta.shard_id);
    }
    co_return answer;
  }

  // The writer as handed out by take_shard. It shares the log and not the set, so it can be shut
  // down after the dispatch lock has been released.
  class Removed final : public RemovedShardWriter {
   public:
    Removed(std::shared_ptr<WriterLog> log, uint64_t id) : log_(std::move(log)), id_(id) {}
    asio::awaitable<void> shutdown() override {
      log_->note(fmt::format("shutdown {}", id_));
      log_->shutdowns++;
      co_return;
    }

   private:
    std::shared_ptr<WriterLog> log_;
    uint64_t id_;
  };

  // Erasing the id and giving out the handle happen under one lock, so an id yields at most one
  // handle per successful add. An unknown id gives null, but its "take" line is noted all the
  // same.
  asio::awaitable<std::unique_ptr<RemovedShardWriter>> take_shard(uint64_t shard_id) override {
    log_->note(fmt::format("take {}", shard_id));
    std::lock_guard lock(log_->mu);
    if (log_->kept.erase(shard_id) == 0) co_return nullptr;
    co_return std::make_unique<Removed>(log_, shard_id);
  }

  asio::awaitable<void> shutdown() override {
    log_->note("shutdown all");
    co_return;
  }

 private:
  std::shared_ptr<WriterLog> log_;
};

// A complete request that passes the checks. Tests clear or change single parts of it to provoke
// one failure at a time.
vorn::AddShardRequest add_request(uint64_t shard_id) {
  vorn::AddShardRequest r;
  r.mutable_shard()->set_shard_id(shard_id);
  r.mutable_shard()->set_start_key("a");
  r.mutable_shard()->set_end_key("z");
  r.mutable_shard()->set_epoch(4);
  // Different from zero on purpose: the register must show seq 0 for a new shard, and a copied 9
  // would be noticed.
  r.mutable_shard()->set_seq(9);
  vorn::TableInfo* table = r.mutable_table_info();
  table->set_is_clustered(true);
  *table->add_columns() = col(1, kLong, 0, false);
  *table->add_columns() = col(2, kLongLong, 0, true);
  r.mutable_index_info()->set_table_id(7);
  r.mutable_index_info()->set_index_id(8);
  *r.mutable_index_info()->add_columns() = col(5, kVarchar);
  r.mutable_cdc_location()->set_bucket("cdc");
  r.mutable_cdc_location()->set_prefix("p");
  r.mutable_upload_location()->set_bucket("up");
  r.mutable_upload_location()->set_prefix("q");
  return r;
}

// The content depends on the shard id alone, so two calls with the same id give the same
// compaction key. The tests of repeated compactions rely on this.
vorn::CompactFragRequest compact_request(uint64_t shard_id) {
  vorn::CompactFragRequest r;
  r.mutable_shard()->set_shard_id(shard_id);
  r.set_table_id(7);
  r.set_index_id(8);
  r.set_seq(3);
  r.add_input_frags()->set_frag_path("f1");
  r.add_input_frags()->set_frag_path("f2");
  r.set_worker("w");
  return r;
}

// Fixture with one core wired to a fake meta service, a scripted leader and recording writers.
// Tests drive coroutines through rt_ from the test thread and inspect the registers through
// copies.
class CoreTest : public ::testing::Test {
 protected:
  // The order matters: make_core copies pool_ into the core's options, so the pool must exist by
  // then. The leader slot is filled with the fake's endpoint, so lookups succeed unless a test
  // changes it.
  void SetUp() override {
    auto fake = testing::FakeMetaService::start();
    ASSERT_TRUE(fake.ok()) << fake.error().to_string();
    meta_ = std::move(*fake);
    leader_->set(meta_->endpoint());
    auto pool = system::async::BlockingPool::start(2, "test-blocking");
    ASSERT_TRUE(pool.ok());
    pool_ = std::move(*pool);
    dispatch_ = make_dispatch(std::make_unique<RecordingWriters>(writers_));
    paths_ = std::make_shared<const shard::utils::frag_id::FragPathGenerator>(
        "/data", std::make_unique<shard::utils::frag_id::FakeFragIDGenerator>(100));
    make_core();
  }

  // Replaces the core and its scripted leader, while the dispatch, writers, paths and leader slot
  // stay the same. Tests call it again for another heartbeat interval or to hear about the
  // leader's release.
  void make_core(system::readable::ReadableDuration interval = system::readable::ReadableDuration::from_millis(50),
                 std::function<void()> on_leader_release = {}) {
    shard::config::WorkerServerConfig config;
    config.grpc_address = "http://10.0.0.1:9000";
    config.heartbeat_interval = interval;
    CoreOptions options;
    options.runtime = NodeRuntime{rt_.executor(), pool_, &system::async::steady_clock()};
    // The body returns at once and leaves the register alone. The counter is what tells a test
    // that a task was started.
    options.bodies.compaction = [](CompactionTaskInput in) -> asio::awaitable<void> {
      started_compactions()++;
      // A task that keeps running: its entry stays alive.
      (void)in;
      co_return;
    };
    // Unlike the compaction body, this one passes its task id to remove_import_task before it
    // ends, so tests count starts and do not look for a lasting entry.
    options.bodies.import = [](ImportTaskInput in) -> asio::awaitable<void> {
      started_imports()++;
      co_await remove_import_task(in.import_tasks, in.task_id);
    };
    core_ = std::make_shared<WorkerNodeServiceCore>(
        config, std::make_unique<ScriptedLeader>(leader_, std::move(on_leader_release)), options);
  }

  // Static so that the captureless task body can reach it. The count thus lives across the tests
  // of one process, and a test that expects an exact number must set it to 0 first.
  static std::atomic<int>& started_compactions() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& started_imports() {
    static std::atomic<int> n{0};
    return n;
  }

  // Gives a void coroutine a value to return, so that an empty optional can stand for a run that
  // did not end in time. The task is passed as a parameter and not captured: parameters live in
  // the coroutine frame, while a capture would go with the temporary lambda.
  void run_void(asio::awaitable<void> task) {
    auto done = rt_.run([](asio::awaitable<void> t) -> asio::awaitable<int> {
      co_await std::move(t);
      co_return 0;
    }(std::move(task)));
    ASSERT_TRUE(done.has_value());
  }

  // The request goes into the coroutine by reference. That works because run waits for the result
  // while the caller's request is still alive.
  base::Status add(const vorn::AddShardRequest& r, std::string source = "rpc") {
    return *rt_.run(core_->add_shard(dispatch_, r, paths_, source));
  }
  // Copies the map under the read lock and releases it. The assertions then work on a snapshot and
  // do not hold up the node's tasks, which need the same lock for writing.
  ShardStatusMap statuses() {
    return *rt_.run([](SharedShardStatus s) -> asio::awaitable<ShardStatusMap> {
      auto g = co_await s->read();
      co_return *g;
    }(core_->shard_status));
  }
  RunningCompactionMap compactions() {
    return *rt_.run([](SharedRunningCompactions s) -> asio::awaitable<RunningCompactionMap> {
      auto g = co_await s->read();
      co_return *g;
    }(core_->running_compactions));
  }
  ImportTaskMap imports() {
    return *rt_.run([](SharedImportTasks s) -> asio::awaitable<ImportTaskMap> {
      auto g = co_await s->read();
      co_return *g;
    }(core_->import_tasks));
  }

  // Declared first and so destroyed last: the core, the dispatch and the pool pointer below give
  // up their shares while the runtime still exists.
  testing::TestRuntime rt_{3};
  std::unique_ptr<testing::FakeMetaService> meta_;
  std::shared_ptr<LeaderSlot> leader_ = std::make_shared<LeaderSlot>();
  std::shared_ptr<system::async::BlockingPool> pool_;
  // Shared with the RecordingWriters inside the dispatch, which the test can no longer reach once
  // they are moved in.
  std::shared_ptr<WriterLog> writers_ = std::make_shared<WriterLog>();
  DispatchShardWriter dispatch_;
  std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> paths_;
  std::shared_ptr<WorkerNodeServiceCore> core_;
};

TEST_F(CoreTest, AddShardChecksTheRequestPartsInOrderBeforeTouchingAnything) {
  struct Case {
    std::function<void(vorn::AddShardRequest&)> strip;
    std::string message;
  };
  // Two cases lack two parts at once to pin down the order. Without table info and shard the table
  // info is reported, and without shard and upload location the shard header is reported.
  const std::vector<Case> cases = {
      {[](auto& r) { r.clear_table_info(); r.clear_shard(); }, "Missing table info"},
      {[](auto& r) { r.clear_index_info(); }, "Missing index info"},
      {[](auto& r) { r.clear_shard(); r.clear_upload_location(); }, "Missing shard header"},
      {[](auto& r) { r.clear_cdc_location(); }, "Missing CDC location"},
      {[](auto& r) { r.clear_upload_location(); }, "Missing upload location"},
  };
  for (const auto& c : cases) {
    auto r = add_request(1);
    c.strip(r);
    auto st = add(r);
    ASSERT_FALSE(st.ok()) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(st.error().kind(), base::ErrorKind::kInvalidInput);
  }
  // None of the refused requests may have left a record or reached the writers, since the checks
  // come before the insertion.
  EXPECT_TRUE(statuses().empty());
  EXPECT_TRUE(writers_->snapshot().empty());
}

TEST_F(CoreTest, AddShardRegistersWithSeqZeroAndTheConfiguredAddressAndIgnoresADuplicate) {
  testing::LogCapture logs;
  ASSERT_TRUE(add(add_request(5)).ok());
  auto st = statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[5].seq(), 0u) << "the header's seq is not copied";
  EXPECT_EQ(st[5].epoch(), 4u);
  EXPECT_EQ(st[5].start_key(), "a");
  EXPECT_EQ(writers_->snapshot(), std::vector<std::string>{"add 5 writer=http://10.0.0.1:9000 cdc=cdc/p upload=up/q"});

  // The duplicate differs in its epoch, so an overwrite would show: the register must keep 4 and
  // not take 99. The request is still answered with success.
  auto again = add_request(5);
  again.mutable_shard()->set_epoch(99);
  ASSERT_TRUE(add(again, "heartbeat").ok());
  EXPECT_EQ(writers_->snapshot().size(), 1u) << "a duplicate builds nothing";
  EXPECT_EQ(statuses()[5].epoch(), 4u);
  bool warned = false;
  for (const auto& l : logs.lines()) {
    // Compared by prefix, because the text after "Occupied by " describes the existing shard and
    // is not fixed here. The "heartbeat" at the start is the source passed to add.
    if (l.starts_with("heartbeat: Ignored duplicate shard creation request: shard_id=5 already exists. Occupied by ")) warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST_F(CoreTest, AFailureAfterTheInsertionTakesTheRecordOutAgain) {
  // A bad table, no leader, a refused writer: none may leave a record that
  // heartbeats would report without a writer behind it.
  auto bad = add_request(1);
  bad.mutable_table_info()->set_is_clustered(false);
  auto st = add(bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Only clustered index is supported");
  EXPECT_TRUE(statuses().empty());

  // Makes the lookup fail, so the request gets past the table check and stops at the leader step.
  leader_->set("");
  st = add(add_request(2));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "get meta service url failed");
  EXPECT_TRUE(statuses().empty());

  // The leader must be known again, or the third request would fail before it reaches the writers.
  leader_->set(meta_->endpoint());
  {
    std::lock_guard lock(writers_->mu);
    writers_->kept.insert(3);  // the manager holds a writer the register does not know
  }
  st = add(add_request(3));
  ASSERT_FALSE(st.ok());
  // The message must carry both the core's own context with the source in front and, checked next,
  // the reason the writer set gave.
  EXPECT_NE(st.error().message().find("rpc: Failed to add shard_id=3 to shard_writer_manager="), std::string::npos);
  EXPECT_NE(st.error().message().find("Shard already exists, shard_id=3"), std::string::npos);
  EXPECT_TRUE(statuses().empty());
}

TEST_F(CoreTest, HeartbeatOfEmptyRegistersCarriesOnlyTheAddressAndAnEmptyNodeStatus) {
  auto req = *rt_.run(collect_heartbeat_request(*core_, "http://10.0.0.1:9000", 0.0));
  std::string bytes;
  ASSERT_TRUE(req.SerializeToString(&bytes));
  const std::string addr = "http://10.0.0.1:9000";
  // Protobuf wire format by hand: tag 0x0a is field 1 with a length (1 * 8 + 2), then the length
  // 20 and the address. 0x12 is field 2 with a length, here 0. The explicit size 2 keeps the zero
  // byte, which a plain C string would end at. A CPU usage of 0.0 is the default and takes no
  // bytes, so the node status is present but empty.
  std::string expected = std::string("\x0a") + static_cast<char>(addr.size()) + addr + std::string("\x12\x00", 2);
  EXPECT_EQ(bytes, expected);
}

// The compaction is still listed because the fixture's task body leaves its entry in place. The
// seq of 0 shows that the report comes from the register and not from the original request.
TEST_F(CoreTest, HeartbeatListsEveryRegisterEntry) {
  ASSERT_TRUE(add(add_request(5)).ok());
  ASSERT_TRUE(rt_.run(core_->compact_fragments(compact_request(5), {}, "/data/out"))->ok());
  auto req = *rt_.run(collect_heartbeat_request(*core_, "x", 0.5));
  ASSERT_EQ(req.shards_size(), 1);
  EXPECT_EQ(req.shards(0).shard_id(), 5u);
  EXPECT_EQ(req.shards(0).seq(), 0u);
  ASSERT_EQ(req.compactions_size(), 1);
  EXPECT_EQ(req.compactions(0).request().worker(), "w");
  EXPECT_DOUBLE_EQ(req.node_status().cpu_usage(), 0.5);
}

TEST_F(CoreTest, ANonSuccessAnswerIsDroppedWhole) {
  ASSERT_TRUE(add(add_request(5)).ok());
  testing::LogCapture logs;
  vorn::WorkerNodeHeartbeatResponse resp;
  // The answer carries an addition and a removal, so applying either would change the register or
  // the writers' call list. In the log line the status appears as its number, err=1.
  resp.set_status(vorn::UnknownError);
  *resp.add_to_add_shards() = add_request(6);
  resp.add_to_remove_shards(5);
  run_void(core_->handle_heartbeat_response(dispatch_, resp, paths_));
  EXPECT_EQ(statuses().size(), 1u);
  EXPECT_EQ(writers_->snapshot().size(), 1u);
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "heartbeat: meta service heartbeat err=1"), lines.end());
}

// Shard 6 stands in both lists, which tells the order apart: with removals first it would not be
// found and would then stay registered.
TEST_F(CoreTest, AnswerAddsBeforeItRemovesAndShutsTheWriterDownAfterTheLocks) {
  ASSERT_TRUE(add(add_request(5)).ok());
  testing::LogCapture logs;
  vorn::WorkerNodeHeartbeatResponse resp;
  *resp.add_to_add_shards() = add_request(6);
  // Shard 7 fails in the middle of the answer. Its error is logged, and the removals after it must
  // still take effect.
  auto broken = add_request(7);
  broken.clear_index_info();
  *resp.add_to_add_shards() = broken;  // fails, and the rest goes on
  resp.add_to_remove_shards(6);
  resp.add_to_remove_shards(5);
  resp.add_to_remove_shards(5);   // the second time: not found
  resp.add_to_remove_shards(42);  // never registered
  run_void(core_->handle_heartbeat_response(dispatch_, resp, paths_));
  EXPECT_TRUE(statuses().empty());
  // Both takes come before both shutdowns, so the writers are collected first and shut down
  // afterwards. There is no second "take 5" and no "take 42": an id missing from the status
  // register never reaches the writer set.
  EXPECT_EQ(writers_->snapshot(),
            (std::vector<std::string>{"add 5 writer=http://10.0.0.1:9000 cdc=cdc/p upload=up/q",
                                      "add 6 writer=http://10.0.0.1:9000 cdc=cdc/p upload=up/q", "take 6", "take 5",
                                      "shutdown 6", "shutdown 5"}));
  auto lines = logs.lines();
  auto has = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s) != lines.end(); };
  EXPECT_TRUE(has("heartbeat=Missing index info"));
  EXPECT_TRUE(has("heartbeat: remove shard=6, epoch=4, seq=0"));
  EXPECT_TRUE(has("heartbeat: remove shard not found in status=5"));
  EXPECT_TRUE(has("heartbeat: remove shard not found in status=42"));
  // The status lock is free while the writers shut down, and nothing is
  // left marked as shutting down.
  auto left = *rt_.run([](DispatchShardWriter d) -> asio::awaitable<size_t> {
    // Getting the write lock shows that it was released. The set must be empty, because an id left
    // in it would make later additions of that shard fail.
    auto g = co_await d->write();
    co_return g->shutting_down.size();
  }(dispatch_));
  EXPECT_EQ(left, 0u);
}

TEST_F(CoreTest, AShardStillShuttingDownIsRefusedClearly) {
  *rt_.run([](DispatchShardWriter d) -> asio::awaitable<int> {
    auto g = co_await d->write();
    // Marks the id by hand, which gives the state between take and finished shutdown without
    // needing a slow writer. The lock is released when this coroutine ends, before the add asks
    // for it.
    g->shutting_down.insert(9);
    co_return 0;
  }(dispatch_));
  auto st = add(add_request(9));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "rpc: shard_id=9 is still shutting down, try again later");
  EXPECT_TRUE(statuses().empty());
}

// The three requests are equal and differ only in the output path. The entry is keyed by the
// request, so the second call finds the first one's entry, reports success and starts nothing.
TEST_F(CoreTest, ARepeatedCompactionWhileItsTaskIsAliveStartsNoSecondTask) {
  started_compactions() = 0;
  ASSERT_TRUE(rt_.run(core_->compact_fragments(compact_request(5), {}, "/data/a"))->ok());
  ASSERT_TRUE(rt_.run(core_->compact_fragments(compact_request(5), {}, "/data/b"))->ok());
  ASSERT_TRUE(vorn::testing::eventually([] { return started_compactions() >= 1; }));
  std::this_thread::sleep_for(50ms);  // a second task would have started by now
  EXPECT_EQ(started_compactions(), 1);
  EXPECT_EQ(compactions().size(), 1u);

  // A stale entry (its report failed) is run again.
  auto key = *meta::writer::CompactionStateKey::from(compact_request(5));
  // Marks the entry as no longer alive without removing it. The next equal request must then start
  // a task, which brings the count to 2 and sets the same entry alive again.
  run_void(mark_compaction_stale(core_->running_compactions, key));
  ASSERT_TRUE(rt_.run(core_->compact_fragments(compact_request(5), {}, "/data/c"))->ok());
  ASSERT_TRUE(vorn::testing::eventually([] { return started_compactions() >= 2; }));
  EXPECT_EQ(started_compactions(), 2);
  EXPECT_TRUE(compactions().begin()->second.alive);
}

// Both operations record their work before they know the leader, so a failed lookup has to take
// the entry out again.
TEST_F(CoreTest, ACompactionOrImportWithoutALeaderLeavesNoEntry) {
  leader_->set("");
  auto st = *rt_.run(core_->compact_fragments(compact_request(5), {}, "/data/a"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "get meta service url failed");
  EXPECT_TRUE(compactions().empty());

  vorn::ImportWriteRequest imp;
  imp.set_task_id(11);
  imp.set_file_location("s3://bucket/file?access_key=AK&secret_key=SECRET");
  imp.set_frag_prefix("s3://bucket/prefix");
  st = *rt_.run(core_->import_write(imp, {}, {}, paths_));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "get meta service url failed");
  EXPECT_TRUE(imports().empty());

  auto no_header = compact_request(5);
  no_header.clear_shard();
  st = *rt_.run(core_->compact_fragments(no_header, {}, "/data/a"));
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(compactions().empty());
}

// A call's outcome in flat form. With is_response set, `status` holds the message's status;
// otherwise `grpc` holds the refusal and `status` stays at -1.
struct Answer {
  bool is_response = false;
  int status = -1;
  vorn::grpc::GrpcStatus grpc;
};

// The request is taken by value and moves into the call. The service is a plain pointer, so it has
// to outlive the run.
asio::awaitable<Answer> import_call(WorkerGrpcServiceImpl* service, vorn::ImportWriteRequest req) {
  vorn::grpc::CallRequest<vorn::ImportWriteRequest> call{std::move(req), {}, ""};
  auto r = co_await service->import_write(std::move(call));
  Answer a;
  a.is_response = r.is_response();
  if (a.is_response) {
    a.status = r.response().message.status();
  } else {
    a.grpc = r.status();
  }
  co_return a;
}

// Walks through three outcomes: a call refused with a gRPC status, a response that carries an
// error status, and a success that starts the task.
TEST_F(CoreTest, ImportWriteAnswersAndRefusesAsTheHandlerShould) {
  WorkerGrpcServiceImpl service(dispatch_, {}, core_, paths_);
  testing::LogCapture logs;
  vorn::ImportWriteRequest req;
  req.set_task_id(11);
  req.set_frag_prefix("s3://bucket/prefix");
  auto empty = *rt_.run(import_call(&service, req));
  ASSERT_FALSE(empty.is_response);
  EXPECT_EQ(empty.grpc.code, vorn::grpc::GrpcCode::kInvalidArgument);
  EXPECT_EQ(empty.grpc.message, "Missing import file location in ImportWriteRequest");

  // A location is present here, so the call gets past the argument check. The failure comes back
  // inside a normal response, and no import entry remains.
  req.set_file_location("gs://bucket/file?secret_key=SECRET");
  auto bad = *rt_.run(import_call(&service, req));
  ASSERT_TRUE(bad.is_response);
  EXPECT_EQ(bad.status, vorn::UnknownError);
  EXPECT_TRUE(imports().empty());
  // The key in the location's query must not appear in any captured line, including those that
  // report the failure.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;

  started_imports() = 0;
  req.set_file_location("s3://bucket/file?access_key=AK&secret_key=SECRET");
  auto ok = *rt_.run(import_call(&service, req));
  ASSERT_TRUE(ok.is_response);
  EXPECT_EQ(ok.status, vorn::Success);
  // The import runs as a task of its own and may start after the response has come back, hence the
  // wait.
  ASSERT_TRUE(vorn::testing::eventually([] { return started_imports() >= 1; }));
  EXPECT_EQ(started_imports(), 1);
}

TEST_F(CoreTest, HeartbeatLoopSendsOnItsIntervalAndStopsOnADroppedSender) {
  meta_->set_default_answer(vorn::grpc::MetaMethod::kWorkerNodeHeartbeat, testing::FakeAnswer::success());
  auto st = *rt_.run(start_heartbeat_tasks(core_, dispatch_, paths_, [] { return base::Result<double>(0.0); }));
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  // Three requests show that the loop repeats and does not just send once at the start.
  EXPECT_TRUE(meta_->wait_for_requests(vorn::grpc::MetaMethod::kWorkerNodeHeartbeat, 3, 60s));
  auto stopped = *rt_.run(stop_heartbeat_tasks(*core_));
  EXPECT_TRUE(stopped.ok());
  auto sent = meta_->requests(vorn::grpc::MetaMethod::kWorkerNodeHeartbeat).size();
  // Four times the fixture's interval of 50 ms, so a loop that was still running would have sent
  // again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(meta_->requests(vorn::grpc::MetaMethod::kWorkerNodeHeartbeat).size(), sent) << "no cycle after the stop";
}

// The uploader re-resolves after each failed registration and retries by
// itself: a leader that died costs one connect try, and the next call finds
// the new leader, instead of thirty tries at the dead address.
TEST_F(CoreTest, ReresolveTriesADeadLeaderOnceAndThenFindsTheNewOne) {
  ASSERT_TRUE(add(add_request(1)).ok());
  MetaReresolve reresolve;
  {
    std::lock_guard lock(writers_->mu);
    // Copied out under the lock and called without it.
    reresolve = writers_->reresolve;
  }
  ASSERT_TRUE(static_cast<bool>(reresolve));
  // Starting a server and stopping it again yields an address that was real but where nothing
  // listens any more.
  auto gone = testing::FakeMetaService::start();
  ASSERT_TRUE(gone.ok());
  leader_->set((*gone)->endpoint());
  (*gone)->stop();
  auto ok_of = [](MetaReresolve r) -> asio::awaitable<bool> {
    auto client = co_await r();
    co_return client.ok();
  };
  // The limit of 15 s separates the two ways to connect: the default connector makes 30 tries one
  // second apart and would overrun it, while a single try fails well within it.
  auto dead = rt_.run(ok_of(reresolve), 15s);
  ASSERT_TRUE(dead.has_value()) << "the re-resolve kept dialling the dead leader";
  EXPECT_FALSE(*dead);
  // The same callback must now succeed, which shows that it looks the leader up on each call and
  // does not keep the address it first saw.
  leader_->set(meta_->endpoint());
  EXPECT_EQ(rt_.run(ok_of(reresolve), 15s), std::optional<bool>(true));
}

// A front that lost the election but stays up answers with an error status:
// the node looks the leader up again then too, and its heartbeats move on.
TEST_F(CoreTest, HeartbeatAnsweredWithAnErrorStatusFollowsTheNewLeader) {
  auto next = testing::FakeMetaService::start();
  ASSERT_TRUE(next.ok()) << next.error().to_string();
  vorn::WorkerNodeHeartbeatResponse refused;
  refused.set_status(vorn::UnknownError);
  meta_->set_default_answer(vorn::grpc::MetaMethod::kWorkerNodeHeartbeat, testing::FakeAnswer::response(refused));
  (*next)->set_default_answer(vorn::grpc::MetaMethod::kWorkerNodeHeartbeat, testing::FakeAnswer::success());
  auto st = *rt_.run(start_heartbeat_tasks(core_, dispatch_, paths_, [] { return base::Result<double>(0.0); }));
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  // The node must have talked to the first leader before the slot changes. Otherwise its first
  // lookup could find the new one and nothing would have been followed.
  ASSERT_TRUE(meta_->wait_for_requests(vorn::grpc::MetaMethod::kWorkerNodeHeartbeat, 1, 60s));
  leader_->set((*next)->endpoint());
  EXPECT_TRUE((*next)->wait_for_requests(vorn::grpc::MetaMethod::kWorkerNodeHeartbeat, 2, 60s))
      << "the heartbeats stayed with the front that answers errors";
  auto stopped = *rt_.run(stop_heartbeat_tasks(*core_));
  EXPECT_TRUE(stopped.ok());
}

TEST_F(CoreTest, AnIntervalBelowOneMillisecondRunsCyclesBackToBackAndStillStops) {
  // 900 microseconds are 0 whole milliseconds, so the timer is due at once in every cycle and
  // competes with the stop signal each time.
  make_core(system::readable::ReadableDuration::from_micros(900));
  meta_->set_default_answer(vorn::grpc::MetaMethod::kWorkerNodeHeartbeat, testing::FakeAnswer::success());
  auto st = *rt_.run(start_heartbeat_tasks(core_, dispatch_, paths_, [] { return base::Result<double>(0.0); }));
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(meta_->wait_for_requests(vorn::grpc::MetaMethod::kWorkerNodeHeartbeat, 20, 60s));
  auto stopped = rt_.run(stop_heartbeat_tasks(*core_), 60s);
  ASSERT_TRUE(stopped.has_value()) << "the stop must win a draw with an always-due timer";
  EXPECT_TRUE(stopped->ok());
}

// The server's stop lets go of the leader observer also when the heartbeat's
// stop fails (its task panicked: the CPU sampler threw), and then gives that
// failure as its status. The line that says the stop finished comes only
// after a clean heartbeat stop, and only once the observer is gone.
TEST_F(CoreTest, TheServersStopReleasesTheLeaderWhateverTheHeartbeatsStopGave) {
  meta_->set_default_answer(vorn::grpc::MetaMethod::kWorkerNodeHeartbeat, testing::FakeAnswer::success());
  struct Case {
    const char* name;
    bool sampler_throws;
  };
  for (const Case c : {Case{"the heartbeat stops cleanly", false}, Case{"the heartbeat's task panicked", true}}) {
    SCOPED_TRACE(c.name);
    // Shared with the callbacks, which a failed test may leave to run later.
    struct Seen {
      testing::LogCapture logs;
      std::atomic<bool> released{false}, finished_before_release{false}, sampled{false};
      // Looks for the whole line, with the address as configured: port 0 appears as it was set,
      // not as the port that was bound.
      bool finished_logged() const {
        return std::ranges::count(logs.lines(), "Stopping worker service finished http://127.0.0.1:0") > 0;
      }
    };
    auto seen = std::make_shared<Seen>();
    make_core(system::readable::ReadableDuration::from_millis(50), [seen] {
      // Looks at the log at the moment of release, before the flag is set, to catch a finish line
      // written too early.
      seen->finished_before_release = seen->finished_logged();
      seen->released = true;
    });

    shard::config::WorkerNodeConfig config;
    // Port 0 lets the system choose a free port, so the test does not collide with other
    // listeners.
    config.server.grpc_address = "http://127.0.0.1:0";
    config.server.status_addr = "";
    ServerOptions options;
    options.core = core_->options();
    // Hands the server the core built above, so it runs against the scripted leader and not an
    // etcd client. The fixture keeps its own share of the core, so the release seen below must
    // come from the stop dropping the lookup and not from the core's destruction.
    options.make_core = [core = core_](shard::config::WorkerServerConfig, CoreOptions)
        -> asio::awaitable<base::Result<std::shared_ptr<WorkerNodeServiceCore>>> { co_return core; };
    options.frag_ids = [](std::string)
        -> asio::awaitable<base::Result<std::unique_ptr<shard::utils::frag_id::FragIDGenerator>>> {
      co_return std::make_unique<shard::utils::frag_id::FakeFragIDGenerator>(100);
    };
    options.cpu = [seen, throws = c.sampler_throws]() -> base::Result<double> {
      // Set before the throw, so the wait below ends in both cases.
      seen->sampled = true;
      if (throws) throw std::runtime_error("no cpu figures");
      return 0.0;
    };
    using Built = std::optional<base::Result<std::unique_ptr<WorkerServiceServer>>>;
    auto build = [](shard::config::WorkerNodeConfig config, DispatchShardWriter dispatch,
                    ServerOptions options) -> asio::awaitable<Built> {
      auto r = co_await WorkerServiceServer::new_with_writer(std::move(config), std::move(dispatch), std::move(options));
      co_return r;
    };
    auto built = rt_.run(build(config, dispatch_, std::move(options)));
    ASSERT_TRUE(built && *built && (*built)->ok());
    // The three dereferences go through the optional of the run, the optional of Built and the
    // result, down to the unique_ptr.
    std::unique_ptr<WorkerServiceServer> server = std::move(***built);
    auto [grpc_stop, grpc_stop_rx] = system::async::channel<bool>(1);
    auto started = rt_.run(server->start(std::move(grpc_stop_rx)));
    ASSERT_TRUE(started && started->ok()) << (started ? started->error().to_string() : "no end");
    // Once sampled, a throwing sampler's task panics whatever the stop does.
    ASSERT_TRUE(vorn::testing::eventually([&] { return seen->sampled.load(); }, 60s));

    (void)grpc_stop.try_send(true);
    // The limit turns a stop that hangs into a failed assertion.
    auto stopped = rt_.run(server->stop(), 60s);
    ASSERT_TRUE(stopped.has_value()) << "the stop did not end";
    EXPECT_TRUE(seen->released) << "the leader observer was kept";
    if (c.sampler_throws) {
      ASSERT_FALSE(stopped->ok());
      // The sampler's exception text must come through the task's panic into the status of the
      // stop.
      EXPECT_THAT(stopped->error().message(), ::testing::HasSubstr("panicked with message \"no cpu figures\""));
      EXPECT_FALSE(seen->finished_logged());
    } else {
      EXPECT_TRUE(stopped->ok()) << stopped->error().to_string();
      EXPECT_TRUE(seen->finished_logged());
      EXPECT_FALSE(seen->finished_before_release) << "the stop said it finished before the leader observer went";
    }
  }
}

TEST(HeartbeatInterval, WholeMillisecondsWithTheRestDropped) {
  using system::readable::ReadableDuration;
  // The arguments are seconds and nanoseconds: 1 s and 900,000 ns are 1000.9 ms, cut to 1000. In
  // the same way 1.9 ms gives 1, and 999,999 ns give 0 and are not rounded up.
  EXPECT_EQ(heartbeat_interval_millis(ReadableDuration(1, 900'000)).count(), 1000);
  EXPECT_EQ(heartbeat_interval_millis(ReadableDuration(0, 1'900'000)).count(), 1);
  EXPECT_EQ(heartbeat_interval_millis(ReadableDuration(0, 999'999)).count(), 0);
  // The bound on a heartbeat call does not shrink with the interval to nothing: an interval of 0
  // still leaves the call 10,000 ms, while one of 30,000 ms is used as it is.
  EXPECT_EQ(heartbeat_call_bound(std::chrono::milliseconds(0)).count(), 10000);
  EXPECT_EQ(heartbeat_call_bound(std::chrono::milliseconds(30000)).count(), 30000);
}

}  // namespace
}  // namespace vorn::worker
