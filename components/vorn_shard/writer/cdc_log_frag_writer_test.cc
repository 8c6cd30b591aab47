// The CDC log's fragment writer on its own: real fragments on the real
// engine, a scripted id source, channels fed and drained by the test, and a
// test clock wherever a rule is about time.

#include "vorn_shard/writer/cdc_log_frag_writer.h"

#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/base64.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/eventually.h"
#include "testing/runtime/test_runtime.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_shard/utils/frag_id/fake_frag_id_generator.h"
#include "vorn_shard/utils/metrics/metrics.h"
#include "vorn_shard/utils/schema/test_columns.h"

namespace vorn::shard::writer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using system::async::ManualClock;
using utils::frag_id::FakeFragIDGenerator;
using utils::frag_id::FragPathGenerator;
namespace tc = utils::schema::test_columns;

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kTable = 3, kIndex = 4;
constexpr uint64_t kShard = 9;

vorn::ColumnInfo named(vorn::ColumnInfo c, std::string name) {
  c.set_column_name(std::move(name));
  return c;
}

// One CDC line of the shard's table: columns "id" (pk) and "body" (index).
std::string cdc_line(std::string_view handle, std::optional<uint64_t> ts, std::string_view op = "INSERT",
                     std::string_view body = "some text", int id = 7) {
  std::string zedo = fmt::format(R"("rowkey":"{}")", codec::base64_encode(handle));
  if (ts) zedo += fmt::format(R"(,"commitTs":{})", *ts);
  return fmt::format(R"({{"id":1,"database":"d","table":"t","type":"{}","data":[{{"id":"{}","body":"{}"}}],)"
                     R"("_zedo":{{{}}}}})",
                     op, id, body, zedo);
}

std::unique_ptr<cdc::CDCLog> parsed(std::string line, std::string file = "cdc/CDC00000000000000000001.json",
                                    uint64_t n = 0) {
  auto log = cdc::CDCLog::parse(std::move(line), std::move(file), n);
  EXPECT_TRUE(log.ok()) << log.error().to_string();
  return std::make_unique<cdc::CDCLog>(std::move(*log));
}

// One channel entry holding these records, in order.
cdc::CDCLogEntry run_of(std::vector<std::unique_ptr<cdc::CDCLog>> logs) {
  cdc::CDCLogRun run;
  for (auto& log : logs) run.logs.push_back(std::move(*log));
  return run;
}
cdc::CDCLogEntry run_of(std::unique_ptr<cdc::CDCLog> log) {
  std::vector<std::unique_ptr<cdc::CDCLog>> one;
  one.push_back(std::move(log));
  return run_of(std::move(one));
}

// What one accepted insert of this table adds to doc_size.
[[maybe_unused]] uint64_t doc_bytes(std::string_view handle, std::string_view body = "some text") {
  return 3 * handle.size() + 8 + body.size() + 8;
}

struct Fixture {
  explicit Fixture(config::FragWriterConfig c = {}, std::shared_ptr<system::async::BlockingPool> pool = nullptr)
      : config(std::move(c)), finalize_pool(std::move(pool)) {
    config.local_data_path = (dir / "data").string();
    auto ids = std::make_unique<FakeFragIDGenerator>(100);
    fake_ids = ids.get();
    paths = std::make_shared<FragPathGenerator>(config.local_data_path, std::move(ids));
    shard.table_id = kTable;
    shard.index_id = kIndex;
    shard.shard_id = kShard;
    shard.cdc_s3_last_file = "cdc/CDC00000000000000000000.json";
    auto [ctx, crx] = system::async::channel<cdc::CDCLogEntry>(100);
    auto [ftx, frx] = system::async::channel<FragWriter>(100);
    cdc_tx.emplace(std::move(ctx));
    frag_rx.emplace(std::move(frx));
    auto w = rt.run(make(std::move(crx), std::move(ftx)));
    EXPECT_TRUE(w && *w && (*w)->ok()) << "create failed or hung";
    if (w && *w && (*w)->ok()) writer.emplace(std::move(***w));
  }

  boost::asio::awaitable<std::optional<base::Result<CDCLogFragWriter>>> make(system::async::Receiver<cdc::CDCLogEntry> rx,
                                                              system::async::Sender<FragWriter> tx) {
    base::Result<CDCLogFragWriter> w =
        co_await CDCLogFragWriter::create(config, shard, meta, paths, std::move(rx), std::move(tx), clock, counters,
                                          finalize_pool);
    co_return w;
  }

  std::string path_of(uint64_t id) const {
    return fmt::format("{}/t_{}/i_{}/f_{}", config.local_data_path, kTable, kIndex, id);
  }

  void send(std::unique_ptr<cdc::CDCLog> log) { ASSERT_TRUE(cdc_tx->try_send(run_of(std::move(log))).ok()); }
  void send_run(std::vector<std::unique_ptr<cdc::CDCLog>> logs) {
    ASSERT_TRUE(cdc_tx->try_send(run_of(std::move(logs))).ok());
  }
  void finish(std::string key) { ASSERT_TRUE(cdc_tx->try_send(cdc::CDCLogFinished{std::move(key)}).ok()); }

  // Closes the entry channel and runs the loop to its end.
  base::Status close_and_run() {
    cdc_tx.reset();
    auto task = [](CDCLogFragWriter* w) -> boost::asio::awaitable<std::optional<base::Status>> {
      base::Status s = co_await w->run();
      co_return s;
    };
    auto r = rt.run(task(&*writer));
    if (!r) return base::Error("run did not end");
    return std::move(**r);
  }

  // The fragments handed over so far.
  std::vector<FragWriter> handed_over() {
    std::vector<FragWriter> out;
    for (;;) {
      auto f = frag_rx->try_recv();
      if (!f.ok()) break;
      out.push_back(std::move(*f));
    }
    return out;
  }

  base::Status switch_now() {
    auto task = [](CDCLogFragWriter* w) -> boost::asio::awaitable<std::optional<base::Status>> {
      base::Status s = co_await w->try_switch_frag_writer();
      co_return s;
    };
    auto r = rt.run(task(&*writer));
    if (!r) return base::Error("switch did not end");
    return std::move(**r);
  }

  std::vector<std::string> lines_with(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : logs.lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  vorn::testing::LogCapture logs;
  vorn::testing::TempDir dir{"vorn-cdc-frag-writer"};
  config::FragWriterConfig config;
  std::shared_ptr<system::async::BlockingPool> finalize_pool;
  utils::ShardMeta shard;
  utils::schema::IndexMeta meta{{named(tc::col(2, tc::kVarchar), "body")},
                                {named(tc::col(1, tc::kLongLong, 0, true), "id")}};
  FakeFragIDGenerator* fake_ids = nullptr;
  std::shared_ptr<FragPathGenerator> paths;
  ManualClock clock;
  std::shared_ptr<PipelineCounters> counters = std::make_shared<PipelineCounters>();
  vorn::testing::TestRuntime rt{2};
  std::optional<system::async::Sender<cdc::CDCLogEntry>> cdc_tx;
  std::optional<system::async::Receiver<FragWriter>> frag_rx;
  std::optional<CDCLogFragWriter> writer;
};

config::FragWriterConfig limits(uint64_t size_limit, std::chrono::milliseconds interval) {
  config::FragWriterConfig c;
  c.index_flush_size_limit = system::readable::ReadableSize(size_limit);
  c.index_flush_interval = system::readable::ReadableDuration::from_millis(static_cast<uint64_t>(interval.count()));
  c.index_mem_budget = system::readable::ReadableSize::mib(16);
  return c;
}

#ifndef VORN_PIPELINE_SLOW_RUN

TEST(CutRule, LimitsAreInclusiveSizeWinsAndAnEmptyFragmentNeverCuts) {
  using R = std::optional<CutReason>;
  const auto ten = seconds(10);
  struct Case {
    uint64_t count, size;
    std::chrono::nanoseconds age;
    R want;
  } cases[] = {
      {0, 5000, seconds(99), std::nullopt},              // no event: never, whatever its size or age
      {1, 1000, seconds(0), CutReason::kSizeLimit},      // size reached exactly
      {1, 999, seconds(0), std::nullopt},                // one byte below
      {1, 999, ten, CutReason::kTimeout},                // age reached exactly
      {1, 999, ten - std::chrono::nanoseconds(1), std::nullopt},
      {1, 1000, ten, CutReason::kSizeLimit},             // both: size_limit
      {3, 0, ten, CutReason::kTimeout},                  // deletes only: age alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_rule(c.count, c.size, c.age, 1000, ten), c.want)
        << "count=" << c.count << " size=" << c.size << " age=" << c.age.count();
  }
  EXPECT_EQ(cut_reason_text(CutReason::kSizeLimit), "size_limit");
  EXPECT_EQ(cut_reason_text(CutReason::kTimeout), "timeout");
  EXPECT_EQ(whole_ms(std::chrono::nanoseconds(2'999'999'999)), 2999u);
  EXPECT_EQ(whole_ms(seconds(3)), 3000u);
}

TEST(CDCLogFragWriterTest, AgeCountsOnTheWritersClockFromTheFirstAcceptedEvent) {
  Fixture f(limits(1 << 20, seconds(10)));
  CDCLogFragWriter& w = *f.writer;
  auto& hist = utils::metrics::frag_operation_latency(utils::metrics::FragLatency::kWriteTimeout);
  const uint64_t observed_before = hist.sample_count();
  const double sum_before = hist.sample_sum();

  f.clock.advance(seconds(60));  // an idle fragment does not age
  EXPECT_FALSE(w.need_switch_frag_writer());
  ASSERT_TRUE(w.add_cdc_doc(*parsed(cdc_line("h1", 5))).ok());
  f.clock.advance(milliseconds(9999));
  EXPECT_FALSE(w.need_switch_frag_writer());
  f.clock.advance(milliseconds(1) + std::chrono::microseconds(700));
  EXPECT_TRUE(w.need_switch_frag_writer());

  EXPECT_EQ(hist.sample_count(), observed_before + 1);
  EXPECT_DOUBLE_EQ(hist.sample_sum() - sum_before, 10000.0) << "whole milliseconds, truncated";
  const std::string want = fmt::format(
      "t_3/i_4/s_9 switch trigger by timeout, frag_path={}, watermark=cdc/CDC00000000000000000000.json, "
      "stats: docs=1, bytes=0.00/1.00MiB, elapsed=10000/10000ms.",
      f.path_of(100));
  EXPECT_THAT(f.lines_with("switch trigger"), ElementsAre(want));
}

TEST(CDCLogFragWriterTest, AnEventArrivingAfterTheAgeIsAddedFirstAndCutWithTheFragment) {
  Fixture f(limits(1 << 20, seconds(10)));
  CDCLogFragWriter& w = *f.writer;
  ASSERT_TRUE(w.add_cdc_doc(*parsed(cdc_line("h1", 5))).ok());
  f.clock.advance(seconds(11));
  // What the loop does with the next entry: add it, then check the rule.
  ASSERT_TRUE(w.add_cdc_doc(*parsed(cdc_line("h2", 6))).ok());
  ASSERT_TRUE(f.switch_now().ok());
  auto cut = f.handed_over();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].doc_count(), 2u);
  EXPECT_THAT(f.lines_with("switch trigger by timeout"), ElementsAre(HasSubstr("elapsed=11000/10000ms.")));
}

TEST(CDCLogFragWriterTest, SizeCutLogsTwoDecimalMiBAndTheNextFragmentKeepsTheWatermark) {
  const uint64_t one = doc_bytes("h1");
  Fixture f(limits(2 * one, seconds(3600)));
  CDCLogFragWriter& w = *f.writer;
  ASSERT_TRUE(w.add_cdc_doc(*parsed(cdc_line("h1", 5))).ok());
  ASSERT_TRUE(f.switch_now().ok());
  EXPECT_TRUE(f.handed_over().empty()) << "one byte short of the limit";
  ASSERT_TRUE(w.add_cdc_doc(*parsed(cdc_line("h2", 6))).ok());
  ASSERT_TRUE(f.switch_now().ok());
  auto cut = f.handed_over();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].frag_path(), f.path_of(100));
  EXPECT_EQ(cut[0].doc_count(), 2u);
  EXPECT_EQ(cut[0].doc_size(), 2 * one);
  ASSERT_NE(w.current_frag_writer(), nullptr);
  EXPECT_EQ(w.current_frag_writer()->frag_path(), f.path_of(101));
  EXPECT_EQ(w.current_frag_writer()->cdc_s3_last_file(), "cdc/CDC00000000000000000000.json");
  EXPECT_EQ(w.current_frag_writer()->doc_count(), 0u);
  auto lines = f.lines_with("switch trigger");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(fmt::format("switch trigger by size_limit, frag_path={}", f.path_of(100))));
  EXPECT_THAT(lines[0], HasSubstr(fmt::format("stats: docs=2, bytes=0.00/0.00MiB, elapsed=0/3600000ms.")));
  EXPECT_EQ(f.counters->frags_handed_over.load(), 1u);
}

TEST(CDCLogFragWriterTest, TheLoopHandsOverCutsInOrderWithTheWatermarkOfTheirFinishedObjects) {
  const uint64_t one = doc_bytes("h1");
  Fixture f(limits(2 * one, seconds(3600)));
  const std::string k1 = "cdc/CDC00000000000000000001.json", k2 = "cdc/CDC00000000000000000002.json";
  f.send(parsed(cdc_line("h1", 5), k1, 0));
  f.finish(k1);
  f.send(parsed(cdc_line("h2", 6), k2, 0));  // cut here: the file is not finished yet
  f.send(parsed(cdc_line("h3", 7), k2, 1));
  f.finish(k2);
  f.finish("cdc/CDC00000000000000000003.json");  // an empty object only moves the watermark
  ASSERT_TRUE(f.close_and_run().ok());
  auto cut = f.handed_over();
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].frag_path(), f.path_of(100));
  EXPECT_EQ(cut[0].cdc_s3_last_file(), k1);
  EXPECT_EQ(cut[0].doc_count(), 2u);
  EXPECT_EQ(cut[1].frag_path(), f.path_of(101));
  EXPECT_EQ(cut[1].cdc_s3_last_file(), "cdc/CDC00000000000000000003.json");
  EXPECT_EQ(cut[1].doc_count(), 1u) << "the last non-empty fragment goes over when the channel closes";
  EXPECT_EQ(f.writer->current_frag_writer(), nullptr);
}

// The stage sums go out at debug level after each hand-over, and only when
// asked for: the writer's own time is split into its busy time, its waits on
// the reader, the engine's intake and its cuts; the finalize that a cut
// starts counts on its pool.
TEST(CDCLogFragWriterTest, StageSumsAreLoggedAtDebugAfterEachHandOver) {
  auto pool = system::async::BlockingPool::start(1, "stage-finalize");
  ASSERT_TRUE(pool.ok());
  std::shared_ptr<system::async::BlockingPool> shared(std::move(*pool));
  const uint64_t one = doc_bytes("h1");
  Fixture f(limits(2 * one, seconds(3600)), shared);
  ASSERT_TRUE(f.writer);
  auto stages = std::make_shared<utils::metrics::StageTimes>();
  f.writer->time_stages(stages);
  base::log::set_filter("info,vorn_shard::writer::stages=debug");
  struct Reset {
    ~Reset() { base::log::set_filter("info"); }
  } reset;
  const std::string k1 = "cdc/CDC00000000000000000001.json";
  std::vector<std::unique_ptr<cdc::CDCLog>> run;
  for (int i = 1; i <= 3; ++i) run.push_back(parsed(cdc_line(fmt::format("h{}", i), 4 + i), k1, i - 1));
  f.send_run(std::move(run));
  f.finish(k1);
  ASSERT_TRUE(f.close_and_run().ok());
  ASSERT_EQ(f.handed_over().size(), 2u);

  const std::vector<std::string> lines = f.lines_with(" stages after docs=");
  ASSERT_EQ(lines.size(), 2u) << "one line per hand-over";
  EXPECT_THAT(lines[0], ::testing::StartsWith("t_" + std::to_string(kTable) + "/i_" + std::to_string(kIndex) +
                                              "/s_" + std::to_string(kShard) + " stages after docs=2 (ms): span="));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(" stages after docs=3 (ms): "));
  for (int s = 0; s < utils::metrics::StageTimes::kStageCount; ++s) {
    const auto stage = static_cast<utils::metrics::StageTimes::Stage>(s);
    EXPECT_THAT(lines[1], ::testing::HasSubstr(std::string(" ") + utils::metrics::StageTimes::name(stage) + "="));
  }
  using utils::metrics::StageTimes;
  EXPECT_GT(stages->ns(StageTimes::kWriterBusy), 0u);
  EXPECT_GT(stages->ns(StageTimes::kEngineIntake), 0u) << "each hand-over of a run to the engine counts";
  EXPECT_GT(stages->ns(StageTimes::kWriterCuts), 0u);
  EXPECT_EQ(stages->ns(StageTimes::kFetch), 0u) << "the reader's stages are the reader's to add";

  // Without the debug level nothing is written.
  base::log::set_filter("info");
  Fixture quiet(limits(one, seconds(3600)), shared);
  ASSERT_TRUE(quiet.writer);
  quiet.writer->time_stages(std::make_shared<utils::metrics::StageTimes>());
  quiet.send(parsed(cdc_line("h1", 5), k1, 0));
  ASSERT_TRUE(quiet.close_and_run().ok());
  EXPECT_TRUE(quiet.lines_with(" stages after docs=").empty());
}

// A run is handled record by record: the cut falls after the record that
// reached the limit, inside the run, and the rest of the run opens the next
// fragment, exactly as the same records sent one by one.
TEST(CDCLogFragWriterTest, ACutInsideARunFallsAfterTheRecordThatReachedTheLimit) {
  const uint64_t one = doc_bytes("h1");
  Fixture f(limits(2 * one, seconds(3600)));
  const std::string k1 = "cdc/CDC00000000000000000001.json", k2 = "cdc/CDC00000000000000000002.json";
  std::vector<std::unique_ptr<cdc::CDCLog>> first;
  for (int i = 0; i < 5; ++i) first.push_back(parsed(cdc_line(fmt::format("h{}", i), 10 + static_cast<uint64_t>(i)), k1, i));
  f.send_run(std::move(first));
  f.finish(k1);
  std::vector<std::unique_ptr<cdc::CDCLog>> second;
  second.push_back(parsed(cdc_line("h9", 30), k2, 0));
  f.send_run(std::move(second));
  f.finish(k2);
  ASSERT_TRUE(f.close_and_run().ok());
  auto cut = f.handed_over();
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[0].doc_count(), 2u);
  EXPECT_EQ(cut[0].cdc_s3_last_file(), "cdc/CDC00000000000000000000.json") << "k1 was not finished at the cut";
  EXPECT_EQ(cut[1].doc_count(), 2u);
  EXPECT_EQ(cut[1].cdc_s3_last_file(), "cdc/CDC00000000000000000000.json");
  EXPECT_EQ(cut[2].doc_count(), 2u) << "h4 of the first run and h9 of the second";
  EXPECT_EQ(cut[2].cdc_s3_last_file(), k1) << "cut at h9, before k2's end";
  for (size_t i = 0; i < cut.size(); ++i) EXPECT_EQ(cut[i].frag_path(), f.path_of(100 + i));
  EXPECT_EQ(f.lines_with("switch trigger").size(), 3u);
}

TEST(CDCLogFragWriterTest, AnEmptyFragmentIsDroppedAtCloseAndFinishedKeysNeverCut) {
  Fixture f(limits(1, milliseconds(1)));
  for (int i = 1; i <= 5; ++i) f.finish(fmt::format("cdc/CDC{:020}.json", i));
  f.clock.advance(seconds(100));
  ASSERT_TRUE(f.close_and_run().ok());
  EXPECT_TRUE(f.handed_over().empty());
  EXPECT_TRUE(f.lines_with("switch trigger").empty());
  EXPECT_EQ(f.fake_ids->calls(), 1u) << "only the first fragment's path was taken";
}

TEST(CDCLogFragWriterTest, AnIgnoredEventAddsNothingAndADeleteCountsWithZeroBytes) {
  Fixture f(limits(1 << 20, seconds(3600)));
  CDCLogFragWriter& w = *f.writer;
  ASSERT_TRUE(w.add_cdc_doc(*parsed(cdc_line("h1", 10))).ok());
  const uint64_t size = w.current_frag_writer()->doc_size();
  ASSERT_TRUE(w.add_cdc_doc(*parsed(cdc_line("h1", 9))).ok());  // older version: ignored
  EXPECT_EQ(w.current_frag_writer()->doc_count(), 1u);
  EXPECT_EQ(w.current_frag_writer()->doc_size(), size);
  ASSERT_TRUE(w.add_cdc_doc(*parsed(cdc_line("h2", 11, "DELETE"))).ok());
  EXPECT_EQ(w.current_frag_writer()->doc_count(), 2u);
  EXPECT_EQ(w.current_frag_writer()->doc_size(), size);
}

// A document the reader built ahead is taken as it is, and gives what the
// writer builds from the same record: the same outcome and error text of
// every event, the same counts, sizes and deleted handles.
TEST(CDCLogFragWriterTest, ADocumentBuiltAheadGivesWhatTheWriterBuilds) {
  const std::vector<std::string> lines = {
      cdc_line("h1", 5),
      cdc_line("h2", 6, "UPDATE", "other text"),
      cdc_line("h1", 4),  // older: ignored
      cdc_line("h1", 8, "DELETE"),
      cdc_line("h3", 9, "UPDATE", ""),
      R"({"id":1,"database":"d","table":"t","type":"INSERT","data":[{"id":"8","body":null}],)"
      R"("_zedo":{"rowkey":"aDQ=","commitTs":10}})",
      R"({"id":1,"database":"d","table":"t","type":"INSERT","data":[{"id":"9"}],)"
      R"("_zedo":{"rowkey":"aDU=","commitTs":11}})",
      R"({"id":1,"database":"d","table":"t","type":"INSERT","data":[{"id":"zz","body":"x"}],)"
      R"("_zedo":{"rowkey":"aDY=","commitTs":12}})",
      cdc_line("h7", std::nullopt),
  };
  Fixture builds(limits(1 << 20, seconds(3600)));
  Fixture takes(limits(1 << 20, seconds(3600)));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto own = parsed(lines[i], "cdc/CDC00000000000000000001.json", i);
    auto ahead = parsed(lines[i], "cdc/CDC00000000000000000001.json", i);
    if (ahead->handle() && ahead->version()) {
      ahead->set_document(FulmexDoc::create(ahead->handle()->bytes(), *ahead->version(), *ahead,
                                            *takes.writer->doc_fields()));
    }
    const base::Status a = builds.writer->add_cdc_doc(std::as_const(*own));
    const base::Status b = takes.writer->add_cdc_doc(*ahead);
    ASSERT_EQ(a.ok(), b.ok());
    if (!a.ok()) {
      EXPECT_EQ(a.error().to_string(), b.error().to_string());
    }
    EXPECT_FALSE(ahead->take_document().has_value()) << "taken once";
    const FragWriter& x = *builds.writer->current_frag_writer();
    const FragWriter& y = *takes.writer->current_frag_writer();
    EXPECT_EQ(x.doc_count(), y.doc_count());
    EXPECT_EQ(x.doc_size(), y.doc_size());
    EXPECT_EQ(x.handle_set().get_sorted_deleted_set(), y.handle_set().get_sorted_deleted_set());
  }
  EXPECT_GT(takes.writer->current_frag_writer()->doc_count(), 3u);
}

TEST(CDCLogFragWriterTest, AddChecksHandleThenVersionInTheRecordsErrorForm) {
  Fixture f;
  CDCLogFragWriter& w = *f.writer;
  auto no_handle = parsed(R"({"id":1,"database":"d","table":"t","type":"INSERT","data":[{"id":"1","body":"x"}],)"
                          R"("_zedo":{}})",
                          "k/CDC00000000000000000004.json", 17);
  base::Status s = w.add_cdc_doc(*no_handle);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), StartsWith("Handle not found="));
  EXPECT_THAT(s.error().message(), HasSubstr(" from k/CDC00000000000000000004.json:17"));
  base::Status v = w.add_cdc_doc(*parsed(cdc_line("h1", std::nullopt), "k", 3));
  ASSERT_FALSE(v.ok());
  EXPECT_THAT(v.error().message(), StartsWith("Failed to get version="));
  base::Status bad_pk = w.add_cdc_doc(*parsed(
      R"({"id":1,"database":"d","table":"t","type":"INSERT","data":[{"id":"zz","body":"x"}],)"
      R"("_zedo":{"rowkey":"aDE=","commitTs":4}})"));
  EXPECT_FALSE(bad_pk.ok());
  EXPECT_EQ(w.current_frag_writer()->doc_count(), 0u) << "a refused event leaves the counters";
}

TEST(CDCLogFragWriterTest, AFailedLoopEndsOnTheFirstBadEventAndDropsTheOpenFragment) {
  Fixture f(limits(1 << 20, seconds(3600)));
  f.send(parsed(cdc_line("h1", 5)));
  f.send(parsed(cdc_line("h2", std::nullopt)));
  f.send(parsed(cdc_line("h3", 6)));
  base::Status s = f.close_and_run();
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), StartsWith("Failed to get version="));
  EXPECT_TRUE(f.handed_over().empty());
}

// The placement service down at a cut: the fragment stays open and keeps
// taking rows, each retry waits a doubling back-off up to the cap, and the
// first path that comes back cuts it with every row inside.
TEST(CDCLogFragWriterTest, ACutWithoutAPathKeepsTheFragmentOpenAndRetriesWithBackOff) {
  Fixture f(limits(1, seconds(3600)));
  CDCLogFragWriter& w = *f.writer;
  const std::vector<uint64_t> waits = {200, 400, 800, 1600, 3000, 3000};
  for (size_t i = 0; i < waits.size(); ++i) {
    f.fake_ids->push_error(base::Error(base::ErrorKind::kRemote, fmt::format("placement down {}", i)));
  }
  auto& size_cuts = utils::metrics::frag_operation_latency(utils::metrics::FragLatency::kWriteSizeLimit);
  const uint64_t observed = size_cuts.sample_count();
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(w.add_cdc_doc(*parsed(cdc_line(fmt::format("h{}", i), 10 + i))).ok());
    const uint64_t calls = f.fake_ids->calls();
    ASSERT_TRUE(f.switch_now().ok()) << "a missing path never ends the writer";
    EXPECT_EQ(f.fake_ids->calls(), calls + 1);
    EXPECT_TRUE(f.handed_over().empty());
    ASSERT_NE(w.current_frag_writer(), nullptr);
    EXPECT_EQ(w.current_frag_writer()->frag_path(), f.path_of(100));
    EXPECT_EQ(w.current_frag_writer()->doc_count(), i + 1);
    EXPECT_EQ(w.path_failures(), i + 1);
    // Inside the back-off nothing is asked; the cut is logged and measured
    // once, when the rule first said yes, whatever the retries.
    f.clock.advance(milliseconds(waits[i] - 1));
    ASSERT_TRUE(f.switch_now().ok());
    EXPECT_EQ(f.fake_ids->calls(), calls + 1);
    EXPECT_EQ(f.lines_with("switch trigger").size(), 1u);
    EXPECT_EQ(size_cuts.sample_count(), observed + 1);
    f.clock.advance(milliseconds(1));
  }
  const auto warned = f.lines_with("new fragment path failed");
  ASSERT_EQ(warned.size(), waits.size());
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(warned[i], fmt::format("t_3/i_4/s_9 new fragment path failed, keeping frag_path={} open with docs={} "
                                     "and retrying in {}ms, failures={}, err=placement down {}",
                                     f.path_of(100), i + 1, waits[i], i + 1, i));
  }
  EXPECT_EQ(f.counters->frag_path_failures.load(), waits.size());
  // The service is back: one cut with every row, the watermark carried over.
  f.finish("cdc/CDC00000000000000000001.json");
  ASSERT_TRUE(w.add_cdc_doc(*parsed(cdc_line("last", 99))).ok());
  ASSERT_TRUE(f.switch_now().ok());
  auto cut = f.handed_over();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].frag_path(), f.path_of(100));
  EXPECT_EQ(cut[0].doc_count(), waits.size() + 1);
  EXPECT_EQ(w.current_frag_writer()->frag_path(), f.path_of(101));
  EXPECT_EQ(w.path_failures(), 0u);
  EXPECT_EQ(f.lines_with("new fragment path taken after failures=6").size(), 1u);
  EXPECT_THAT(f.lines_with("switch trigger"),
              ElementsAre(HasSubstr(fmt::format("switch trigger by size_limit, frag_path={}, ", f.path_of(100)))));
  EXPECT_EQ(size_cuts.sample_count(), observed + 1);
  // A later outage starts again from the first back-off.
  ASSERT_TRUE(w.add_cdc_doc(*parsed(cdc_line("again", 100))).ok());
  f.fake_ids->push_error(base::Error(base::ErrorKind::kRemote, "down again"));
  ASSERT_TRUE(f.switch_now().ok());
  EXPECT_THAT(f.lines_with("new fragment path failed").back(), HasSubstr("retrying in 200ms, failures=1"));
}

// The loop under an outage: rows keep flowing into the open fragment, and
// closing the channel while a retry is pending hands it over under the path
// it already had, so nothing is stranded.
TEST(CDCLogFragWriterTest, TheLoopKeepsEveryRowThroughAnOutageAndHandsTheFragmentOverAtClose) {
  Fixture f(limits(1, seconds(3600)));
  for (int i = 0; i < 50; ++i) f.fake_ids->push_error(base::Error(base::ErrorKind::kRemote, "placement down"));
  const std::string k1 = "cdc/CDC00000000000000000001.json";
  for (int i = 0; i < 20; ++i) f.send(parsed(cdc_line(fmt::format("h{}", i), 10 + static_cast<uint64_t>(i)), k1, i));
  f.finish(k1);
  ASSERT_TRUE(f.close_and_run().ok());
  auto cut = f.handed_over();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].frag_path(), f.path_of(100));
  EXPECT_EQ(cut[0].doc_count(), 20u);
  EXPECT_EQ(cut[0].cdc_s3_last_file(), k1);
  EXPECT_GE(f.fake_ids->calls(), 2u) << "the cut was tried";
  EXPECT_EQ(f.counters->frags_handed_over.load(), 1u);
}

// Given a pool, a cut fragment leaves with its finalize already running:
// it is no longer open, its finalize ends by itself (nobody has to receive
// it), and the next cut waits for the previous finalize before it builds
// the next engine writer.
TEST(CDCLogFragWriterTest, ACutStartsItsFinalizeAtOnceAndTheNextCutWaitsForIt) {
  auto pool = system::async::BlockingPool::start(1, "cut-finalize");
  ASSERT_TRUE(pool.ok());
  std::shared_ptr<system::async::BlockingPool> shared(std::move(*pool));
  Fixture f(limits(1, seconds(3600)), shared);
  ASSERT_TRUE(f.writer);
  const uint64_t flushed = utils::metrics::frag_operation_count(utils::metrics::FragOperation::kFlushSuccess).get();

  // The pool's one thread is held: the first cut's finalize queues behind it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto hold = shared->spawn([released] { released.wait(); });
  ASSERT_TRUE(f.writer->add_cdc_doc(*parsed(cdc_line("h1", 5))).ok());
  ASSERT_TRUE(f.switch_now().ok());
  auto first = f.handed_over();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].is_open()) << "handed over without its engine writer";
  std::optional<FinalizeHandle> finalizing = first[0].take_finalize_handle();
  ASSERT_TRUE(finalizing);

  // The second cut waits for the first finalize: no third engine writer.
  ASSERT_TRUE(f.writer->add_cdc_doc(*parsed(cdc_line("h2", 6))).ok());
  auto second_cut = boost::asio::co_spawn(
      f.rt.io(), [](CDCLogFragWriter* w) -> boost::asio::awaitable<base::Status> {
        co_return co_await w->try_switch_frag_writer();
      }(&*f.writer), boost::asio::use_future);
  EXPECT_EQ(second_cut.wait_for(milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(f.fake_ids->calls(), 2u) << "no path taken for the next fragment yet";
  release.set_value();
  ASSERT_EQ(second_cut.wait_for(seconds(30)), std::future_status::ready);
  ASSERT_TRUE(second_cut.get().ok());
  auto second = f.handed_over();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].frag_path(), f.path_of(101));

  // The committed segments of the first fragment, or -1 when it failed.
  auto segments = f.rt.run([](FinalizeHandle h) -> boost::asio::awaitable<int> {
    system::async::JoinResult<base::Result<FinalizeOutput>> r = co_await h.join();
    co_return r.ok() && r->ok() ? static_cast<int>((*r)->seg_ids.size()) : -1;
  }(std::move(*finalizing)));
  ASSERT_TRUE(segments);
  EXPECT_EQ(*segments, 1);
  EXPECT_TRUE(std::filesystem::exists(f.path_of(100) + "/index/meta.json"));
  // Dropped unreceived, the second fragment still finalizes on its own.
  second.clear();
  first.clear();
  auto flushed_now = [&] {
    return utils::metrics::frag_operation_count(utils::metrics::FragOperation::kFlushSuccess).get();
  };
  for (int i = 0; i < 3000 && flushed_now() < flushed + 2; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(flushed_now(), flushed + 2);
  auto done = f.rt.run([](system::async::JoinHandle<void> h) -> boost::asio::awaitable<bool> {
    co_return (co_await h.join()).ok();
  }(std::move(hold)));
  EXPECT_TRUE(done && *done);
}

// A run's room in the reader's byte budget goes back once its last record
// is in the open fragment: not before (its other records still wait in it),
// and not only when the writer's turn ends, since a cut after that record
// may wait long (here for the previous finalize) and the reader can send on
// meanwhile.
TEST(CDCLogFragWriterTest, ARunGivesBackItsRoomOnceItsLastRecordIsAdded) {
  auto pool = system::async::BlockingPool::start(1, "room-finalize");
  ASSERT_TRUE(pool.ok());
  std::shared_ptr<system::async::BlockingPool> shared(std::move(*pool));
  Fixture f(limits(1, seconds(3600)), shared);  // every record cuts
  ASSERT_TRUE(f.writer);
  // Each hold keeps the pool's one thread, so the finalize queued behind it
  // waits, and so does the cut after the next one.
  auto hold = [&](std::promise<void>& release) {
    return shared->spawn([released = release.get_future().share()] { released.wait(); });
  };
  std::promise<void> release_first, release_second;
  auto first_hold = hold(release_first);

  auto budget = system::async::ByteBudget::create(1000);
  auto send_with_room = [&](std::vector<std::unique_ptr<cdc::CDCLog>> logs, std::size_t bytes) {
    cdc::CDCLogEntry entry = run_of(std::move(logs));
    std::optional<system::async::ByteCredit> credit = budget->try_acquire(bytes);
    ASSERT_TRUE(credit);
    std::get<cdc::CDCLogRun>(entry).credit = std::move(*credit);
    ASSERT_TRUE(f.cdc_tx->try_send(std::move(entry)).ok());
  };
  auto records = [](std::initializer_list<std::pair<const char*, uint64_t>> rows) {
    std::vector<std::unique_ptr<cdc::CDCLog>> out;
    for (const auto& [handle, ts] : rows) out.push_back(parsed(cdc_line(handle, ts)));
    return out;
  };
  auto cuts_logged = [&] { return f.lines_with("switch trigger by size_limit").size(); };

  auto loop = boost::asio::co_spawn(
      f.rt.io(), [](CDCLogFragWriter* w) -> boost::asio::awaitable<base::Status> { co_return co_await w->run(); }(
                     &*f.writer),
      boost::asio::use_future);
  send_with_room(records({{"h1", 5}}), 100);
  send_with_room(records({{"h2", 6}}), 200);
  // h2's cut waits for h1's finalize, which waits for the first hold; its
  // run has given its room back all the same.
  EXPECT_TRUE(vorn::testing::eventually([&] { return cuts_logged() == 2 && budget->held() == 0; }))
      << "cuts " << cuts_logged() << ", held " << budget->held();
  EXPECT_EQ(f.counters->frags_handed_over.load(), 1u);

  auto second_hold = hold(release_second);  // behind h1's finalize: it will keep h2's waiting
  send_with_room(records({{"h3", 7}, {"h4", 8}}), 300);
  release_first.set_value();
  // h3 is cut at once and that cut waits for h2's finalize: h4 still waits in
  // the run, which keeps its room.
  ASSERT_TRUE(vorn::testing::eventually([&] { return cuts_logged() == 3; }));
  EXPECT_EQ(budget->held(), 300u);
  EXPECT_EQ(f.counters->frags_handed_over.load(), 2u);
  release_second.set_value();
  EXPECT_TRUE(vorn::testing::eventually([&] { return budget->held() == 0; }));

  f.cdc_tx.reset();
  ASSERT_EQ(loop.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_TRUE(loop.get().ok());
  EXPECT_EQ(f.counters->frags_handed_over.load(), 4u);
  EXPECT_EQ(budget->peak_held(), 300u);
  auto joined = f.rt.run([](system::async::JoinHandle<void> a, system::async::JoinHandle<void> b)
                             -> boost::asio::awaitable<bool> {
    const bool first = (co_await a.join()).ok();
    const bool second = (co_await b.join()).ok();
    co_return first && second;
  }(std::move(first_hold), std::move(second_hold)));
  EXPECT_TRUE(joined && *joined);
}

TEST(CDCLogFragWriterTest, AGoneUploaderEndsTheLoopWithAnError) {
  Fixture f(limits(1, seconds(3600)));
  f.frag_rx.reset();
  f.send(parsed(cdc_line("h1", 5)));
  base::Status s = f.close_and_run();
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("failed to send the fragment to the uploader"));
  EXPECT_EQ(f.counters->frags_handed_over.load(), 0u);
}

TEST(CDCLogFragWriterTest, CreateFailsWithoutAFirstPath) {
  config::FragWriterConfig c = limits(1, seconds(1));
  vorn::testing::TempDir dir{"vorn-cdc-frag-writer"};
  c.local_data_path = (dir / "data").string();
  auto ids = std::make_unique<FakeFragIDGenerator>();
  ids->push_error(base::Error(base::ErrorKind::kRemote, "placement service unreachable"));
  auto paths = std::make_shared<FragPathGenerator>(c.local_data_path, std::move(ids));
  auto [ctx, crx] = system::async::channel<cdc::CDCLogEntry>(100);
  auto [ftx, frx] = system::async::channel<FragWriter>(100);
  utils::ShardMeta shard;
  utils::schema::IndexMeta meta{{named(tc::col(2, tc::kVarchar), "body")},
                                {named(tc::col(1, tc::kLongLong, 0, true), "id")}};
  vorn::testing::TestRuntime rt{1};
  auto task = [&]() -> boost::asio::awaitable<std::optional<std::string>> {
    auto w = co_await CDCLogFragWriter::create(c, shard, meta, paths, std::move(crx), std::move(ftx));
    co_return w.ok() ? std::string("created") : w.error().message();
  };
  auto r = rt.run(task());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, "placement service unreachable");
}

#else  // VORN_PIPELINE_SLOW_RUN

// The loop's own timing, on the real clock: the first tick comes at once,
// and a fragment past its age is cut at the next tick without any entry.
TEST(CDCLogFragWriterSlowTest, AnAgedFragmentIsCutAtATickWithoutAnyEntry) {
  Fixture f(limits(1 << 20, milliseconds(500)));
  f.writer.reset();
  // A fresh writer on the process clock.
  auto [ctx, crx] = system::async::channel<cdc::CDCLogEntry>(100);
  auto [ftx, frx] = system::async::channel<FragWriter>(100);
  auto make = [&]() -> boost::asio::awaitable<std::optional<base::Result<CDCLogFragWriter>>> {
    auto w = co_await CDCLogFragWriter::create(f.config, f.shard, f.meta, f.paths, std::move(crx), std::move(ftx));
    co_return w;
  };
  auto w = f.rt.run(make());
  ASSERT_TRUE(w && *w && (*w)->ok());
  CDCLogFragWriter writer = std::move(***w);
  ASSERT_TRUE(ctx.try_send(run_of(parsed(cdc_line("h1", 5)))).ok());
  auto run = [](CDCLogFragWriter wr) -> boost::asio::awaitable<base::Status> { co_return co_await wr.run(); };
  auto done = boost::asio::co_spawn(f.rt.io(), run(std::move(writer)), boost::asio::use_future);
  const auto start = std::chrono::steady_clock::now();
  std::optional<FragWriter> cut;
  while (!cut && std::chrono::steady_clock::now() - start < seconds(10)) {
    auto got = frx.try_recv();
    if (got.ok()) cut.emplace(std::move(*got));
    std::this_thread::sleep_for(milliseconds(20));
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(cut.has_value()) << "no cut within 10 s";
  EXPECT_EQ(cut->doc_count(), 1u);
  // Cut at the tick 3 s after the first (immediate) one.
  EXPECT_GE(waited, milliseconds(2500));
  EXPECT_LT(waited, milliseconds(4500));
  { auto closing = std::move(ctx); }
  ASSERT_EQ(done.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
}

#endif  // VORN_PIPELINE_SLOW_RUN

}  // namespace
}  // namespace vorn::shard::writer
