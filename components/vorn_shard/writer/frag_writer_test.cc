/*
 * Exercises the fragment writer against the real index engine on disk. The fixture builds a schema
 * with one index column and one primary-key column, resolves the document fields once, and hands
 * the tests a builder with valid settings, documents made from small events, and helpers that
 * reopen the results from files. A usual test builds a writer, adds documents, calls finalize and
 * only then inspects the index and the deleted-set file, since both are read back from disk.
 * Counters and histograms outlive a test, so they are compared with values taken earlier in the
 * same test.
 */
#include "vorn_shard/writer/frag_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "codec/hex.h"
#include "fulmex/src/query/term_query.h"
#include "fulmex/src/reader/segment_reader.h"
#include "testing/runtime/test_runtime.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/threads/thread_names.h"
#include "vorn_shard/utils/deleted_set/deleted_set.h"
#include "vorn_shard/utils/metrics/metrics.h"
#include "vorn_shard/utils/schema/frag_index.h"
#include "vorn_shard/utils/schema/test_columns.h"
#include "vorn_shard/writer/finalize_task.h"

namespace vorn::shard::writer {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using OT = OperationType;

constexpr uint64_t kBudget = 64'000'000;

using utils::schema::test_columns::col;

// One row change for a scenario. The place in a vector is the arrival order; `version` decides
// which change of a handle wins, and a tie goes to the one that arrived first.
struct Event {
  std::string handle;
  uint64_t version;
  OT op;
};

using FinalizeJoin = system::async::JoinHandle<base::Result<FinalizeOutput>>;

// Wraps the handle's own join in a coroutine that the test runtime can drive. The handle is taken
// by reference, so it must outlive the returned awaitable.
boost::asio::awaitable<std::optional<system::async::JoinResult<base::Result<FinalizeOutput>>>> join(FinalizeJoin& h) {
  co_return co_await h.join();
}

class FragWriterTest : public ::testing::Test {
 protected:
  // Column 2 is the index column and column 1 the primary key; doc() must supply values under
  // these same ids, or FulmexDoc::create fails with a not-found error. The schema has to be built
  // before the fields are resolved, as resolve looks them up in it.
  FragWriterTest() : meta_({col(2, 15)}, {col(1, 8, 0, true)}) {
    schema_ = *meta_.build_index_schema();
    fields_.emplace(*DocFields::resolve(schema_, meta_.index_columns(), meta_.pk_columns()));
  }

  std::string frag_path(std::string_view name = "f_1") const { return (dir_.path() / "t_1" / name).string(); }

  // Starts from settings that build successfully. A test calls one setter again to override a
  // single setting, as in builder(p).is_base(true), so the error it sees comes from that one
  // change.
  FragWriterBuilder builder(std::string path) const {
    FragWriterBuilder b;
    b.local_data_path(dir_.path().string()).frag_path(std::move(path)).schema(schema_).index_num_threads(1)
        .index_mem_budget(kBudget).is_base(false).cdc_s3_last_file("cdc/CDC00000001.json");
    return b;
  }

  FragWriter build(std::string path) {
    auto frag = builder(std::move(path)).build();
    EXPECT_TRUE(frag.ok()) << frag.error().to_string();
    return std::move(*frag);
  }

  // Index column text "v<version>" ties a committed document to its event.
  FulmexDoc doc(const Event& e) {
    // The row's own handle and version stay unset: create takes both as arguments and asks the row
    // only for its operation and column texts. The key text 7 converts under either integer kind
    // as well as under bytes.
    RawDoc raw;
    raw.index_column_values = {{2, fmt::format("v{}", e.version)}};
    raw.pk_column_values = {{1, "7"}};
    raw.op_type = e.op;
    auto d = FulmexDoc::create(e.handle, e.version, raw, *fields_);
    EXPECT_TRUE(d.ok());
    return std::move(*d);
  }

  // Alive committed documents of `handle` whose text is "v<version>".
  size_t alive(const std::string& path, const std::string& handle, uint64_t version) {
    // Opens the index afresh from its directory, so only what was committed to disk is counted.
    auto index = fulmex::index::Index::open_in_dir(utils::schema::frag_index_path(path));
    EXPECT_TRUE(index.ok());
    auto segments = index->searchable_segments();
    EXPECT_TRUE(segments.ok());
    using fulmex::schema::Term;
    // Field 0 holds the handle bytes and field 3 the text of the index column. The numbers depend
    // on the schema's field order, so a change to that order has to be matched here.
    const auto* bytes = reinterpret_cast<const uint8_t*>(handle.data());
    fulmex::query::TermQuery by_handle(Term::from_field_bytes(fulmex::schema::Field(0), {bytes, handle.size()}),
                                       fulmex::schema::IndexRecordOption::kBasic);
    fulmex::query::TermQuery by_text(Term::from_field_text(fulmex::schema::Field(3), fmt::format("v{}", version)),
                                     fulmex::schema::IndexRecordOption::kBasic);
    auto w1 = by_handle.specialized_weight(fulmex::query::scoring_disabled(index->schema()));
    auto w2 = by_text.specialized_weight(fulmex::query::scoring_disabled(index->schema()));
    size_t n = 0;
    // Document ids are compared only within their own segment, hence a fresh set on each turn.
    for (const auto& segment : *segments) {
      auto r = fulmex::reader::SegmentReader::open(segment);
      EXPECT_TRUE(r.ok());
      std::set<uint32_t> with_handle;
      // Deleted documents are dropped in this first pass. The second pass needs no such check, as
      // it counts only ids that survived this one.
      EXPECT_TRUE(w1->for_each_no_score(*r, [&](std::span<const fulmex::query::DocId> docs) {
                      for (auto d : docs) if (!r->is_deleted(d)) with_handle.insert(d);
                    }).ok());
      EXPECT_TRUE(w2->for_each_no_score(*r, [&](std::span<const fulmex::query::DocId> docs) {
                      for (auto d : docs) n += with_handle.count(d);
                    }).ok());
    }
    return n;
  }

  // An absent deleted set and an empty one both come back as an empty vector, so a test that cares
  // whether the file exists checks that separately.
  static std::vector<std::string> read_back(const std::string& path) {
    auto set = utils::deleted_set::read_deleted_set(frag_deleted_set_path(path));
    EXPECT_TRUE(set.ok()) << set.error().to_string();
    return set.ok() && *set ? **set : std::vector<std::string>{};
  }

  vorn::testing::TempDir dir_{"vorn-frag-writer"};
  utils::schema::IndexMeta meta_;
  fulmex::schema::Schema schema_;
  // Optional because DocFields has no public default constructor and can be resolved only after
  // schema_ is built.
  std::optional<DocFields> fields_;
};

// Each case plays its events into a fresh fragment, finalizes it, and compares the accepted count,
// the index and both forms of the deleted set. An event is accepted when its version is newer than
// the one already held for its handle, so 5 then 7 gives a count of 2, while 7 then 5 gives 1.
TEST_F(FragWriterTest, ScenariosOnTheRealEngine) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    uint64_t doc_count;
    std::vector<std::pair<std::string, uint64_t>> alive;  // committed (handle, version), each once
    std::vector<std::pair<std::string, uint64_t>> gone;   // not among the alive documents
    std::vector<std::string> deleted;                     // the deleted-set file, in file order
  };
  const std::string a = "a", b = "b";
  // Rows reach the engine in runs: a newer version more than a run after
  // the old one, and one within the same run, must both replace it.
  const std::vector<Event> spread = [&] {
    // The events add up to 1 + 70 + 1 + 2 + 140 + 1 = 215, and all are accepted. Between versions
    // 5 and 7 of `a` lie 70 other rows, between 7 and 9 there are 142, while the two versions of
    // `b` are neighbours.
    std::vector<Event> ev{{a, 5, OT::kInsert}};
    for (int i = 0; i < 70; ++i) ev.push_back({fmt::format("r{}", i), 1, OT::kInsert});
    ev.push_back({a, 7, OT::kUpdate});
    ev.push_back({b, 1, OT::kInsert});
    ev.push_back({b, 2, OT::kUpdate});
    for (int i = 0; i < 140; ++i) ev.push_back({fmt::format("s{}", i), 1, OT::kInsert});
    ev.push_back({a, 9, OT::kUpdate});
    return ev;
  }();
  // Accepted updates and deletes put a handle in the deleted set; an accepted insert after a
  // delete takes it out again. In the last case the expected order is 01, 01 00, 80: a prefix
  // sorts before the longer handle, and comparing signed characters would put 80 first. The
  // explicit length 2 keeps the zero byte in the handle.
  const std::vector<Case> cases = {
      {"versions a run or more apart", spread, 215, {{a, 9}, {b, 2}, {"r0", 1}, {"r69", 1}, {"s139", 1}},
       {{a, 5}, {a, 7}, {b, 1}}, {a, b}},
      {"insert then newer update", {{a, 5, OT::kInsert}, {a, 7, OT::kUpdate}}, 2, {{a, 7}}, {{a, 5}}, {a}},
      {"update then older insert", {{a, 7, OT::kUpdate}, {a, 5, OT::kInsert}}, 1, {{a, 7}}, {{a, 5}}, {a}},
      {"same version twice: the first wins", {{a, 3, OT::kInsert}, {a, 3, OT::kDelete}}, 1, {{a, 3}}, {}, {}},
      {"delete of an unseen row", {{a, 1, OT::kDelete}}, 1, {}, {}, {a}},
      {"insert then delete", {{a, 1, OT::kInsert}, {a, 2, OT::kDelete}}, 2, {}, {{a, 1}}, {a}},
      // The later fragment's copy supersedes older ones in compaction, so no
      // deleted-set entry is needed.
      {"delete then insert", {{a, 1, OT::kDelete}, {a, 2, OT::kInsert}}, 2, {{a, 2}}, {}, {}},
      {"deletes listed by unsigned bytes",
       {{"\x80", 1, OT::kDelete}, {std::string("\x01\x00", 2), 1, OT::kUpdate}, {"\x01", 1, OT::kDelete},
        {b, 4, OT::kInsert}},
       4,
       {{std::string("\x01\x00", 2), 1}, {b, 4}},
       {},
       {"\x01", std::string("\x01\x00", 2), "\x80"}},
  };
  // Each case gets its own directory, since building where an index already exists fails.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = frag_path(fmt::format("f_{}", ++n));
    FragWriter frag = build(path);
    uint64_t size = 0;
    for (const Event& e : c.events) {
      FulmexDoc d = doc(e);
      ASSERT_TRUE(frag.add_fulmex_doc(std::move(d)).ok());
    }
    // The surviving documents are rebuilt as inserts to get the expected size, which works because
    // inserts and updates are estimated alike and deletes add 0. The sum can match only when no
    // accepted document was superseded later.
    for (const auto& [h, v] : c.alive) size += doc({h, v, OT::kInsert}).estimated_bytes;
    EXPECT_EQ(frag.doc_count(), c.doc_count);
    auto out = frag.finalize();
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    // A segment whose documents are all deleted is dropped at commit.
    EXPECT_EQ(out->seg_ids.empty(), c.alive.empty());
    for (const auto& [h, v] : c.alive) EXPECT_EQ(alive(path, h, v), 1u) << codec::hex_lower(h) << " v" << v;
    for (const auto& [h, v] : c.gone) EXPECT_EQ(alive(path, h, v), 0u) << codec::hex_lower(h) << " v" << v;
    // An empty deleted set leaves no file at all. The file and the set in memory must also agree,
    // in the same order.
    EXPECT_EQ(std::filesystem::exists(frag_deleted_set_path(path)), !c.deleted.empty());
    EXPECT_EQ(read_back(path), c.deleted);
    EXPECT_EQ(frag.handle_set().get_sorted_deleted_set(), c.deleted);
    // Only documents actually added count towards the size; an ignored
    // event adds nothing even when its document had a size.
    if (c.gone.empty()) {
      EXPECT_EQ(frag.doc_size(), size);
    }
  }
}

// Checks that the deleted-set file can be read by a separate script, run with node, which prints a
// line describing the column and then the handles in hex. The test needs node on the PATH.
TEST_F(FragWriterTest, DeletedSetReadsBackInAnIndependentReader) {
  const std::string path = frag_path();
  FragWriter frag = build(path);
  for (const char* h : {"\xff\x01", "k2", "k1", "\x00"}) {
    // strlen gives 0 for the handle made of one zero byte, so its length is set to 1 by hand.
    ASSERT_TRUE(frag.add_fulmex_doc(doc({std::string(h, h[0] == 0 ? 1 : std::strlen(h)), 9, OT::kDelete})).ok());
  }
  ASSERT_TRUE(frag.finalize().ok());
  const std::string script = std::string(VORN_SOURCE_DIR) + "/components/vorn_shard/writer/testdata/read_handles.mjs";
  // Standard error is folded into the output, so a failing script's message shows up in the
  // assertion on its exit status.
  FILE* p = ::popen(("node " + script + " " + frag_deleted_set_path(path) + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t got = std::fread(buf, 1, sizeof buf, p)) out.append(buf, got);
  ASSERT_EQ(::pclose(p), 0) << out;
  // Handles come back sorted by their bytes, not in the order added: `k1` is 6b31 and precedes
  // `k2`, 6b32.
  EXPECT_EQ(out, "handle BYTE_ARRAY REQUIRED\n00\n6b31\n6b32\nff01\n");
}

// Walks the builder's checks from missing settings to disk failures. Setting checks and the handle
// lookup must fail before a directory is created, and the later steps rely on the index that the
// first successful build leaves at `p`.
TEST_F(FragWriterTest, BuilderChecksInOrder) {
  struct Case {
    std::function<void(FragWriterBuilder&)> edit;
    std::function<FragWriterBuilder()> make;
    std::string want;
  };
  const std::string p = frag_path();
  // Each bit of `set` turns one setter on, so 63 sets all six and leaves only the CDC key out.
  auto partial = [&](int set) {
    FragWriterBuilder b;
    if (set & 1) b.local_data_path("/d");
    if (set & 2) b.frag_path(p);
    if (set & 4) b.schema(schema_);
    if (set & 8) b.index_num_threads(1);
    if (set & 16) b.index_mem_budget(kBudget);
    if (set & 32) b.is_base(false);
    return b;
  };
  // Cases with several gaps show which check runs first: 1 | 8 lacks the schema and the budget
  // too, yet the error names frag_path.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "local_data_path missing"},           {1 | 8, "frag_path missing"},
      {1 | 2, "schema missing"},                {1 | 2 | 4 | 16 | 32, "index_num_threads missing"},
      {1 | 2 | 4 | 8 | 32, "index_mem_budget missing"}, {1 | 2 | 4 | 8 | 16, "is_base missing"},
      {63, "cdc_s3_last_file missing"},
  };
  for (const auto& [set, want] : cases) {
    auto r = partial(set).build();
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().to_string(), want);
  }
  auto base_with_key = builder(p).is_base(true).build();
  EXPECT_EQ(base_with_key.error().to_string(), "cdc_s3_last_file should be None when is_base is true");
  EXPECT_FALSE(std::filesystem::exists(p)) << "checks come before the disk";

  auto no_handle = builder(p).schema(fulmex::schema::Schema()).build();
  ASSERT_FALSE(no_handle.ok());
  EXPECT_EQ(no_handle.error().message(), "Failed to get handle field from schema, frag_path=" + p);
  EXPECT_FALSE(std::filesystem::exists(p));

  // An empty key still counts as given: the check is for presence, not for content.
  auto empty_key = builder(p).cdc_s3_last_file("").build();
  ASSERT_TRUE(empty_key.ok()) << empty_key.error().to_string();
  EXPECT_EQ(empty_key->cdc_s3_last_file(), "");
  EXPECT_TRUE(std::filesystem::is_directory(utils::schema::frag_index_path(p)));

  auto again = builder(p).build();  // the index is already there
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Failed to create index idx_path=" + utils::schema::frag_index_path(p));

  // A plain file in the parent's place makes directory creation fail whatever the permissions are.
  std::ofstream(dir_.path() / "file") << "x";
  const std::string under_file = (dir_.path() / "file" / "f_9").string();
  auto no_dir = builder(under_file).build();
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().message(),
            "Failed to create index directory idx_path=" + utils::schema::frag_index_path(under_file));

  // Uses a fresh path, because `p` already holds an index and would fail for that reason instead.
  auto zero_threads = builder(frag_path("f_z")).index_num_threads(0).build();
  ASSERT_FALSE(zero_threads.ok());
  EXPECT_THAT(zero_threads.error().to_string(), HasSubstr("index_num_threads must be at least 1"));

}

// A base fragment takes no CDC key and may not end with handles in its deleted set. Inserts leave
// the set empty and pass; a single update adds its handle, and finalize then refuses the fragment.
TEST_F(FragWriterTest, BaseFragmentsRefuseADeletedSet) {
  auto make_base = [&](std::string path) {
    FragWriterBuilder b;
    b.local_data_path(dir_.path().string()).frag_path(path).schema(schema_).index_num_threads(1)
        .index_mem_budget(kBudget).is_base(true);
    auto frag = b.build();
    EXPECT_TRUE(frag.ok()) << frag.error().to_string();
    return std::move(*frag);
  };
  const std::string good = frag_path("f_good");
  FragWriter inserts = make_base(good);
  EXPECT_EQ(inserts.cdc_s3_last_file(), "");
  EXPECT_TRUE(inserts.is_base());
  ASSERT_TRUE(inserts.add_fulmex_doc(doc({"a", 1, OT::kInsert})).ok());
  ASSERT_TRUE(inserts.add_fulmex_doc(doc({"b", 1, OT::kInsert})).ok());
  auto ok = inserts.finalize();
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->seg_ids.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(frag_deleted_set_path(good)));

  const std::string bad = frag_path("f_bad");
  FragWriter updated = make_base(bad);
  ASSERT_TRUE(updated.add_fulmex_doc(doc({"a", 1, OT::kUpdate})).ok());
  // The refusal comes from finalize, not from the add. It still closes the writer and leaves no
  // deleted-set file behind.
  auto refused = updated.finalize();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Base frag should not have deleted set, frag_path=" + bad);
  EXPECT_FALSE(std::filesystem::exists(frag_deleted_set_path(bad)));
  EXPECT_FALSE(updated.is_open());
}

// An empty fragment can be finalized, but only once. The first call joins the writer's threads and
// adds one flush sample; the second is refused and adds none.
TEST_F(FragWriterTest, FinalizeOnceThreadsGoneHistogramOnce) {
  auto& flush = utils::metrics::frag_operation_latency(utils::metrics::FragLatency::kFlush);
  // Taken before the build so that the threads the writer starts count as new. The check right
  // after the build shows that the later wait has something to wait for.
  const testing::ThreadSnapshot threads_before;
  const std::string path = frag_path();
  FragWriter frag = build(path);
  EXPECT_GT(threads_before.started_since(), 0u);
  const uint64_t flushes = flush.sample_count();

  auto empty = frag.finalize();
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_TRUE(empty->seg_ids.empty());
  EXPECT_FALSE(std::filesystem::exists(frag_deleted_set_path(path)));
  EXPECT_EQ(flush.sample_count(), flushes + 1);
  // The writer's threads are joined: every thread it started, named or not.
  EXPECT_TRUE(threads_before.wait_started_since_gone());

  auto second = frag.finalize();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), "index_writer is none, frag_path=" + path);
  EXPECT_EQ(flush.sample_count(), flushes + 1);

  // An add after finalize must fail without side effects: neither the count nor the handle set
  // records the event.
  auto late = frag.add_fulmex_doc(doc({"a", 1, OT::kInsert}));
  EXPECT_FALSE(late.ok());
  EXPECT_EQ(frag.doc_count(), 0u);
  EXPECT_EQ(frag.handle_set().size(), 0u);
}

// The start time set at build is replaced at the first accepted event, and later events leave it
// alone. A delete is enough to set it.
TEST_F(FragWriterTest, StartTimeIsTheFirstAcceptedEvent) {
  FragWriter frag = build(frag_path());
  const auto built = frag.start_time();
  const auto built_steady = frag.start_instant();
  // The pauses keep the clock readings apart; without them an unchanged time and a freshly taken
  // one could be equal.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(frag.add_fulmex_doc(doc({"a", 1, OT::kDelete})).ok());
  const auto first = frag.start_time();
  EXPECT_GT(first, built);
  EXPECT_GT(frag.start_instant(), built_steady);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(frag.add_fulmex_doc(doc({"b", 1, OT::kInsert})).ok());
  ASSERT_TRUE(frag.add_fulmex_doc(doc({"a", 1, OT::kInsert})).ok());  // ignored
  EXPECT_EQ(frag.start_time(), first);
  EXPECT_EQ(frag.doc_count(), 2u);
}

// Two tasks finalize one shared fragment, and exactly one must succeed, with one success and one
// failure counted. Which task wins is left open.
TEST_F(FragWriterTest, FinalizeTaskOnTheBlockingPoolCountsOutcomes) {
  auto pool = system::async::BlockingPool::start(2, "frag-test");
  ASSERT_TRUE(pool.ok());
  vorn::testing::TestRuntime rt;
  auto& success = utils::metrics::frag_operation_count(utils::metrics::FragOperation::kFlushSuccess);
  auto& fail = utils::metrics::frag_operation_count(utils::metrics::FragOperation::kFlushFail);
  const uint64_t s0 = success.get(), f0 = fail.get();

  auto shared = std::make_shared<system::async::Mutex<FragWriter>>(build(frag_path()));
  std::optional<FinalizeJoin> first, second;
  std::atomic<bool> stop{false};
  // Metric updates from elsewhere race the task's own.
  std::thread noise([&] {
    while (!stop.load()) utils::metrics::frag_operation_count(utils::metrics::FragOperation::kUploadFail).inc();
  });
  {
    // While the test holds the fragment, both tasks wait for it.
    auto guard = shared->blocking_lock();
    ASSERT_TRUE(guard->add_fulmex_doc(doc({"a", 1, OT::kUpdate})).ok());
    first.emplace(spawn_finalize_task(**pool, shared));
    second.emplace(spawn_finalize_task(**pool, shared));
    // Gives both tasks time to start and block on the mutex. The insert below lands after they
    // were spawned yet before either can finalize, so it must be part of the fragment.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(guard->add_fulmex_doc(doc({"b", 1, OT::kInsert})).ok());
  }
  auto r1 = rt.run(join(*first));
  auto r2 = rt.run(join(*second));
  stop.store(true);
  noise.join();
  // The results are nested: the runtime's answer, the join's optional, whether the job ran, and
  // innermost the outcome of finalize. Only the innermost is allowed to be an error here.
  ASSERT_TRUE(r1 && *r1 && r2 && *r2);
  ASSERT_TRUE((*r1)->ok() && (*r2)->ok()) << "both jobs ran to their end";
  const base::Result<FinalizeOutput>& a = ***r1;
  const base::Result<FinalizeOutput>& b = ***r2;
  ASSERT_NE(a.ok(), b.ok()) << "one finalize, one refusal";
  const auto& done = a.ok() ? a : b;
  const auto& refused = a.ok() ? b : a;
  EXPECT_EQ(done->seg_ids.size(), 1u);
  EXPECT_THAT(refused.error().to_string(), HasSubstr("index_writer is none"));
  EXPECT_EQ(success.get(), s0 + 1);
  EXPECT_EQ(fail.get(), f0 + 1);
  auto guard = shared->blocking_lock();
  EXPECT_EQ(guard->doc_count(), 2u);
  // Only the update puts its handle in the deleted set; the insert of `b` just adds to the count.
  EXPECT_EQ(read_back(guard->frag_path()), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vorn::shard::writer
