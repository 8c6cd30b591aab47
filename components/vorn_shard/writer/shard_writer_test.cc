// One shard's whole pipeline on 127.0.0.1: CDC objects in s3rver, fragment
// paths from the fake placement service through the real timestamp
// generator, fragments uploaded back into s3rver and registered with the
// fake meta service. Faults are injected for real (peers stopped and
// restarted on their ports, scripted error answers), and afterwards every
// registered fragment is downloaded and opened with the engine, so each CDC
// row is counted where it landed.
//
// Waiting rules (back-off, ticks, the reader's polling, shutdown progress)
// run on a paced test clock: its sleeps move the time on at once and wait
// only a few real milliseconds. The "slow" binary (VORN_PIPELINE_SLOW_RUN)
// runs the same pipeline once on the real clock.

#include "vorn_shard/writer/shard_writer.h"

#include <filesystem>
#include <iostream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/base64.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/query/term_query.h"
#include "fulmex/src/reader/segment_reader.h"
#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/fake_plax/fake_plax.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/eventually.h"
#include "testing/runtime/test_runtime.h"
#include "testing/s3/s3rver.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/threads/thread_names.h"
#include "vorn_common/s3/transfer.h"
#include "vorn_shard/utils/frag_id/tso_generator.h"
#include "vorn_shard/utils/metrics/metrics.h"
#include "vorn_shard/utils/s3/frag_meta.h"
#include "vorn_shard/utils/s3/upload_frag.h"
#include "vorn_shard/utils/schema/frag_index.h"
#include "vorn_shard/utils/schema/test_columns.h"

namespace vorn::shard::writer {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono::milliseconds;
using std::chrono::seconds;
using system::async::ManualClock;
using system::async::Span;
using utils::GrpcMetaClient;
using utils::metrics::FragOperation;
using vorn::grpc::GrpcCode;
using vorn::grpc::MetaMethod;
using vorn::testing::FakeAnswer;
using vorn::testing::FakeMetaService;
using vorn::testing::FakePlax;
using vorn::testing::S3rver;
namespace tc = utils::schema::test_columns;

constexpr int64_t kTable = 1, kIndex = 2;
constexpr uint64_t kShard = 5;
const std::string kCdcBucket = "cdc";
const std::string kFragBucket = "frags";
const std::string kFragPrefix = "up";

// Sleeps move the time on as on a ManualClock and then wait `pause` of real
// time, so that loops that sleep (polling, back-off, ticks) turn slowly
// enough for peers to come back, without waiting their real spans.
class PacedClock final : public system::async::Clock {
 public:
  explicit PacedClock(milliseconds pause) : pause_(pause) {}
  system::async::MonoTime now() const override { return inner_.now(); }
  boost::asio::awaitable<void> sleep(Span span) override {
    co_await inner_.sleep(span);
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, pause_);
    co_await t.async_wait(boost::asio::use_awaitable);
  }

 private:
  ManualClock inner_;
  milliseconds pause_;
};

std::string cdc_key(uint64_t seq) { return fmt::format("p/CDC{:020}.json", seq); }
std::string handle_of(uint64_t seq, uint64_t row) { return fmt::format("o{:03}r{:04}", seq, row); }

std::string row_line(const std::string& handle, uint64_t version, int id, bool with_ts = true,
                     std::string_view type = "INSERT") {
  std::string zedo = fmt::format(R"("rowkey":"{}")", codec::base64_encode(handle));
  if (with_ts) zedo += fmt::format(R"(,"commitTs":{})", version);
  return fmt::format(R"({{"id":1,"database":"d","table":"t","type":"{}","data":[{{"id":"{}","body":"text {}"}}],)"
                     R"("_zedo":{{{}}}}})",
                     type, id, handle, zedo);
}

// Bytes one row of this table adds to a fragment.
uint64_t row_bytes() {
  const std::string h = handle_of(1, 1);
  return 3 * h.size() + 8 + (5 + h.size()) + 8;
}

uint64_t frag_id_of(const std::string& path) {
  std::smatch m;
  static const std::regex re(R"(/f_(\d+)$)");
  if (!std::regex_search(path, m, re)) return 0;
  return std::stoull(m[1]);
}

[[maybe_unused]] uint64_t counter(FragOperation op) { return utils::metrics::frag_operation_count(op).get(); }

using vorn::testing::eventually;

vorn::ColumnInfo named(vorn::ColumnInfo c, std::string name) {
  c.set_column_name(std::move(name));
  return c;
}

class ShardWriterTest : public ::testing::Test {
 protected:
  ShardWriterTest()
      : meta_({named(tc::col(2, tc::kVarchar), "body")}, {named(tc::col(1, tc::kLongLong, 0, true), "id")}) {
    auto pool = system::async::BlockingPool::start(2, "shard-test");
    EXPECT_TRUE(pool.ok());
    pool_ = std::shared_ptr<system::async::BlockingPool>(std::move(*pool));
  }

  // A failed case shows what the pipeline logged: a wait that ran out says
  // little by itself on a busy machine.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& l : logs_.lines()) std::cerr << "LOG " << l.substr(0, 300) << "\n";
  }

  void SetUp() override {
    auto s = S3rver::start((dir_ / "s3").string(), {kCdcBucket, kFragBucket});
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    s3rver_.emplace(std::move(*s));
    auto fake = FakeMetaService::start();
    ASSERT_TRUE(fake.ok()) << fake.error().to_string();
    meta_service_ = std::move(*fake);
    // Scripted answers come first; every other registration succeeds and is
    // recorded here, so each fragment's success answers can be counted.
    meta_service_->set_responder(MetaMethod::kAppendDeltaFragMeta, [this](const google::protobuf::Message& m) {
      std::lock_guard lock(mu_);
      successes_.push_back(dynamic_cast<const vorn::AppendDeltaFragMetaRequest&>(m));
      return FakeAnswer::success();
    });
    auto plax = FakePlax::start();
    ASSERT_TRUE(plax.ok()) << plax.error().to_string();
    plax_ = std::move(*plax);
    auto make = [](std::string addr) -> boost::asio::awaitable<
                                         std::optional<base::Result<std::unique_ptr<utils::frag_id::TSOGenerator>>>> {
      plax_client::Config c;
      c.retry_interval = milliseconds(50);
      c.retry_max_count = 5;
      auto g = co_await utils::frag_id::TSOGenerator::create(std::move(addr), c);
      co_return g;
    };
    auto tso = rt_.run(make("http://" + plax_->endpoint()), seconds(30));
    ASSERT_TRUE(tso && *tso && (*tso)->ok()) << "no timestamp generator";
    paths_ = std::make_shared<const utils::frag_id::FragPathGenerator>(root(), std::move(***tso));
  }

  std::string root() const { return (dir_ / "data").string(); }

  std::shared_ptr<const common::s3::S3Client> s3_client() const {
    config::S3Config c;
    c.endpoint = s3rver_->endpoint();
    c.access_key = S3rver::kAccessKey;
    c.secret_key = S3rver::kSecretKey;
    return utils::s3::new_s3_client(c);
  }

  // Puts CDC object `seq` with `rows` fresh rows (their handles remembered),
  // events of `type`.
  void put_object(uint64_t seq, int rows, int bad_row = -1, std::string_view type = "INSERT") {
    std::string body;
    for (int r = 0; r < rows; ++r) {
      const std::string h = handle_of(seq, static_cast<uint64_t>(r));
      body += row_line(h, ++version_, r, r != bad_row, type) + "\n";
      objects_[seq].push_back(h);
    }
    // Placed whole: the writer reads while objects arrive, and s3rver's own
    // PUT can show it an empty object.
    auto placed = vorn::testing::place_object((dir_ / "s3").string(), kCdcBucket, cdc_key(seq), body);
    ASSERT_TRUE(placed.ok()) << "put " << cdc_key(seq) << ": " << placed.error().to_string();
  }

  utils::ShardMeta shard() const {
    utils::ShardMeta m;
    m.table_id = kTable;
    m.index_id = kIndex;
    m.shard_id = kShard;
    m.start_key = "\x01";
    m.end_key = "\xff";
    m.shard_writer = "10.0.0.1:9000";
    m.cdc_s3_bucket = kCdcBucket;
    m.cdc_s3_prefix = "p/";
    m.cdc_s3_flush_interval = system::readable::ReadableDuration::from_millis(250);
    m.s3_frag_upload_bucket = kFragBucket;
    m.s3_frag_upload_prefix = kFragPrefix;
    return m;
  }

  config::FragWriterConfig frag_config(uint64_t rows_per_frag, seconds interval = seconds(1'000'000)) const {
    config::FragWriterConfig c;
    c.local_data_path = root();
    c.index_num_threads = 1;
    c.index_mem_budget = system::readable::ReadableSize::mib(16);
    c.index_flush_size_limit = system::readable::ReadableSize(rows_per_frag * row_bytes());
    c.index_flush_interval = system::readable::ReadableDuration::from_secs(static_cast<uint64_t>(interval.count()));
    return c;
  }

  static vorn::grpc::MetaServiceClientOptions short_calls() {
    vorn::grpc::MetaServiceClientOptions o;
    o.call_timeout = seconds(5);
    o.connect_timeout = seconds(1);
    o.max_reconnect_backoff = milliseconds(300);
    return o;
  }

  GrpcMetaClient meta_client() {
    auto c = vorn::grpc::MetaServiceClient::connect("http://" + meta_service_->endpoint(), short_calls());
    EXPECT_TRUE(c.ok());
    return GrpcMetaClient(std::move(*c));
  }

  ShardRuntime runtime() { return ShardRuntime{rt_.executor(), pool_, clock_, seconds(30)}; }

  base::Result<ShardWriter> create(config::FragWriterConfig c, utils::ShardMeta m, bool oneshot = false) {
    auto task = [](ShardRuntime rt, GrpcMetaClient mc, config::FragWriterConfig c, utils::ShardMeta m,
                   utils::schema::IndexMeta im, std::shared_ptr<const common::s3::S3Client> s3,
                   std::shared_ptr<const utils::frag_id::FragPathGenerator> p,
                   bool one) -> boost::asio::awaitable<std::optional<base::Result<ShardWriter>>> {
      auto w = co_await ShardWriter::create(std::move(rt), std::move(mc), std::move(c), m, im, std::move(s3),
                                            std::move(p), one);
      co_return w;
    };
    auto r = rt_.run(task(runtime(), meta_client(), std::move(c), std::move(m), meta_, s3_client(), paths_, oneshot),
                     seconds(30));
    if (!r || !*r) return base::Error("create did not end");
    return std::move(**r);
  }

  void start(config::FragWriterConfig c, bool oneshot = false) {
    auto w = create(std::move(c), shard(), oneshot);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    writer_.emplace(std::move(*w));
  }

  std::future<bool> shutdown_async() {
    auto task = [](ShardWriter w) -> boost::asio::awaitable<bool> {
      co_await std::move(w).shutdown();
      co_return true;
    };
    ShardWriter w = std::move(*writer_);
    writer_.reset();
    return boost::asio::co_spawn(rt_.io(), task(std::move(w)), boost::asio::use_future);
  }

  bool shutdown(seconds bound = seconds(120)) {
    auto f = shutdown_async();
    return f.wait_for(bound) == std::future_status::ready && f.get();
  }

  uint64_t total_rows() const {
    uint64_t n = 0;
    for (const auto& [seq, hs] : objects_) n += hs.size();
    return n;
  }

  bool wait_handed_over(uint64_t n) {
    return eventually([&] { return writer_->status().frags_handed_over >= n; });
  }
  bool wait_registered(uint64_t n) {
    return eventually([&] { return writer_->status().frags_registered >= n; });
  }

  std::vector<vorn::AppendDeltaFragMetaRequest> successes() const {
    std::lock_guard lock(mu_);
    return successes_;
  }

  // Downloads fragment `meta` into a fresh folder and answers the handles
  // of `candidates` that are alive in it.
  std::set<std::string> alive_handles(const vorn::FragMeta& meta, const std::vector<std::string>& candidates) {
    const std::string local = (dir_ / fmt::format("dl_{}", downloads_++)).string();
    auto files = utils::s3::decode_frag_meta(meta);
    EXPECT_TRUE(files.ok()) << files.error().to_string();
    for (const auto& f : *files) {
      std::filesystem::create_directories(std::filesystem::path(local + "/" + f).parent_path());
      auto get = [](std::shared_ptr<const common::s3::S3Client> c, std::string key,
                    std::string to) -> boost::asio::awaitable<bool> {
        auto r = co_await common::s3::download_object(std::move(c), kFragBucket, std::move(key), std::move(to));
        co_return r.ok();
      };
      auto ok = rt_.run(get(s3_client(), meta.frag_path() + "/" + f, local + "/" + f));
      EXPECT_TRUE(ok && *ok) << "download " << meta.frag_path() << "/" << f;
    }
    std::set<std::string> out;
    auto index = fulmex::index::Index::open_in_dir(utils::schema::frag_index_path(local));
    EXPECT_TRUE(index.ok());
    if (!index.ok()) return out;
    auto segments = index->searchable_segments();
    EXPECT_TRUE(segments.ok());
    for (const auto& segment : *segments) {
      auto r = fulmex::reader::SegmentReader::open(segment);
      EXPECT_TRUE(r.ok());
      for (const auto& h : candidates) {
        using fulmex::schema::Term;
        const auto* bytes = reinterpret_cast<const uint8_t*>(h.data());
        fulmex::query::TermQuery q(Term::from_field_bytes(fulmex::schema::Field(0), {bytes, h.size()}),
                                   fulmex::schema::IndexRecordOption::kBasic);
        auto w = q.specialized_weight(fulmex::query::scoring_disabled(index->schema()));
        EXPECT_TRUE(w->for_each_no_score(*r, [&](std::span<const fulmex::query::DocId> docs) {
                       for (auto d : docs) {
                         if (!r->is_deleted(d)) {
                           EXPECT_TRUE(out.insert(h).second) << h << " twice in " << meta.frag_path();
                         }
                       }
                     }).ok());
      }
    }
    return out;
  }

  // Every row in exactly one registered fragment, one success answer per
  // fragment, in cut order, and each fragment's last CDC file the last
  // object finished before its cut.
  void verify_registered() {
    const auto regs = successes();
    ASSERT_FALSE(regs.empty());
    std::vector<std::string> all;
    for (const auto& [seq, hs] : objects_) all.insert(all.end(), hs.begin(), hs.end());
    std::map<std::string, size_t> where;  // handle -> fragment position
    uint64_t last_id = 0;
    std::set<std::string> paths;
    uint64_t property_rows = 0;
    for (size_t i = 0; i < regs.size(); ++i) {
      const auto& r = regs[i];
      ASSERT_EQ(r.frag_metas_size(), 1);
      const vorn::FragMeta& fm = r.frag_metas(0);
      EXPECT_TRUE(paths.insert(fm.frag_path()).second) << fm.frag_path() << " registered twice";
      const uint64_t id = frag_id_of(fm.frag_path());
      EXPECT_GT(id, last_id) << "registered out of cut order: " << fm.frag_path();
      last_id = id;
      EXPECT_EQ(r.shard_id(), kShard);
      EXPECT_EQ(r.shard_writer(), "10.0.0.1:9000");
      property_rows += fm.property().count();
      for (const auto& h : alive_handles(fm, all)) {
        EXPECT_TRUE(where.emplace(h, i).second) << h << " in two fragments";
      }
    }
    EXPECT_EQ(where.size(), all.size()) << "rows missing from the registered fragments";
    EXPECT_EQ(property_rows, all.size());
    // The watermark: every row of the objects up to it is in this fragment
    // or an earlier one; no row of an object two or more past it is.
    for (size_t i = 0; i < regs.size(); ++i) {
      const std::string& mark = regs[i].last_cdc_file();
      uint64_t mark_seq = 0;
      for (const auto& [seq, hs] : objects_) {
        if (cdc_key(seq) == mark) mark_seq = seq;
      }
      for (const auto& [seq, hs] : objects_) {
        for (const auto& h : hs) {
          auto it = where.find(h);
          if (it == where.end()) continue;
          if (seq <= mark_seq) {
            EXPECT_LE(it->second, i) << h << " after the fragment whose mark is " << mark;
          }
          if (seq >= mark_seq + 2) {
            EXPECT_GT(it->second, i) << h << " before its object's predecessor finished";
          }
        }
      }
    }
    // The last object's own key is lost only when its last row triggered
    // the cut: its end marker then reaches an empty fragment, which is dropped.
    EXPECT_THAT(regs.back().last_cdc_file(),
                ::testing::AnyOf(cdc_key(objects_.rbegin()->first), cdc_key(objects_.rbegin()->first - 1)));
  }

  // The fragment folders under the local data folder.
  std::vector<std::string> frag_folders() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory() && it->path().filename().string().starts_with("f_")) out.push_back(it->path().string());
    }
    return out;
  }

  std::vector<std::string> lines_with(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : logs_.lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t lines_starting(std::string_view prefix) const {
    size_t n = 0;
    for (auto& l : logs_.lines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // The shutdown's own lines, in the order they were logged.
  std::vector<std::string> shutdown_lines() const {
    static const std::regex re(
        R"(^(Aborted cdc_log_reader|Oneshot mode|cdc_log_reader |cdc_log_frag_writer |recv_and_upload |wait_and_submit ))");
    std::vector<std::string> out;
    for (auto& l : logs_.lines()) {
      if (std::regex_search(l, re)) out.push_back(std::regex_replace(l, std::regex(R"(task \d+)"), "task N"));
    }
    return out;
  }

  vorn::testing::LogCapture logs_;
  vorn::testing::TempDir dir_{"vorn-shard-writer"};
  utils::schema::IndexMeta meta_;
  // Outlives the blocking pool: a finalize still running on the pool when a
  // test ends hands its result to this runtime.
  vorn::testing::TestRuntime rt_{4};
  std::shared_ptr<system::async::BlockingPool> pool_;
  std::optional<S3rver> s3rver_;
  std::unique_ptr<FakeMetaService> meta_service_;
  std::unique_ptr<FakePlax> plax_;
  std::shared_ptr<const utils::frag_id::FragPathGenerator> paths_;
#ifdef VORN_PIPELINE_SLOW_RUN
  system::async::Clock* clock_ = &system::async::steady_clock();
#else
  PacedClock paced_{milliseconds(20)};
  system::async::Clock* clock_ = &paced_;
#endif
  mutable std::mutex mu_;
  std::vector<vorn::AppendDeltaFragMetaRequest> successes_;
  std::map<uint64_t, std::vector<std::string>> objects_;
  uint64_t version_ = 100;
  int downloads_ = 0;
  std::optional<ShardWriter> writer_;
};

const std::vector<std::string> kNormalShutdown = {
    "Aborted cdc_log_reader: shard_id=5",
    "cdc_log_reader err=task N was cancelled, shard_id=5",
    "cdc_log_frag_writer finished: shard_id=5",
    "recv_and_upload finished: shard_id=5",
    "wait_and_submit finished: shard_id=5",
};

#ifndef VORN_PIPELINE_SLOW_RUN

TEST_F(ShardWriterTest, SizeCutsRegisterEveryRowOnceInCutOrderWithTheLastFinishedObject) {
  for (uint64_t seq = 1; seq <= 4; ++seq) put_object(seq, 30);
  start(frag_config(25));
  ASSERT_TRUE(wait_registered(4)) << "4 size cuts of 120 rows by 25";
  EXPECT_EQ(writer_->status().health, ShardHealth::kRunning);
  ASSERT_TRUE(shutdown());
  verify_registered();
  const auto regs = successes();
  ASSERT_EQ(regs.size(), 5u) << "4 cuts by size and the rest at shutdown";
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(regs[i].frag_metas(0).property().count(), 25u) << "the row that reached the limit is inside";
  }
  EXPECT_EQ(regs[4].frag_metas(0).property().count(), 20u);
  EXPECT_EQ(lines_with("switch trigger by size_limit").size(), 4u);
  EXPECT_EQ(regs[4].last_cdc_file(), cdc_key(4));
  EXPECT_EQ(shutdown_lines(), kNormalShutdown);
}

TEST_F(ShardWriterTest, AnAgedFragmentIsCutAtATickAndRegistered) {
  put_object(1, 10);
  start(frag_config(1000, seconds(10)));
  ASSERT_TRUE(wait_registered(1));
  EXPECT_EQ(lines_with("switch trigger by timeout").size(), 1u);
  put_object(2, 10);
  ASSERT_TRUE(wait_registered(2));
  ASSERT_TRUE(shutdown());
  verify_registered();
  const auto regs = successes();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].frag_metas(0).property().count(), 10u);
  EXPECT_EQ(regs[0].last_cdc_file(), cdc_key(1));
  EXPECT_EQ(regs[1].last_cdc_file(), cdc_key(2));
}

TEST_F(ShardWriterTest, AShardWithoutObjectsShutsDownWithNothingSent) {
  start(frag_config(25));
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(shutdown());
  EXPECT_TRUE(meta_service_->requests(MetaMethod::kAppendDeltaFragMeta).empty());
  EXPECT_EQ(shutdown_lines(), kNormalShutdown);
}

// Faults during a run, alone and together: the pipeline must come out with
// every row registered exactly once and the failure counters equal to the
// attempts that failed.
struct Fault {
  std::string name;
  bool s3_restart = false;
  bool meta_restart = false;
  bool meta_errors = false;  // two gRPC errors and two answers worth retrying (UnknownError, TryAgain)
};

class ShardWriterFaultTest : public ShardWriterTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(ShardWriterFaultTest, EveryRowIsRegisteredOnceAfterTheFault) {
  const Fault& fault = GetParam();
  const uint64_t upload_fail = counter(FragOperation::kUploadFail);
  const uint64_t submit_fail = counter(FragOperation::kSubmitFail);
  if (fault.meta_errors) {
    meta_service_->push_answer(MetaMethod::kAppendDeltaFragMeta, FakeAnswer::status(GrpcCode::kUnavailable, "down"));
    vorn::AppendFragMetaResponse refused;
    refused.set_status(vorn::UnknownError);
    meta_service_->push_answer(MetaMethod::kAppendDeltaFragMeta, FakeAnswer::response(refused));
    meta_service_->push_answer(MetaMethod::kAppendDeltaFragMeta, FakeAnswer::status(GrpcCode::kInternal, "boom"));
    refused.set_status(vorn::TryAgain);
    meta_service_->push_answer(MetaMethod::kAppendDeltaFragMeta, FakeAnswer::response(refused));
  }
  for (uint64_t seq = 1; seq <= 3; ++seq) put_object(seq, 30);
  start(frag_config(20));
  ASSERT_TRUE(wait_handed_over(1));
  if (fault.s3_restart) s3rver_->stop();
  if (fault.meta_restart) meta_service_->stop();
  std::this_thread::sleep_for(milliseconds(800));
  if (fault.s3_restart) {
    ASSERT_TRUE(s3rver_->restart().ok());
  }
  if (fault.meta_restart) {
    ASSERT_TRUE(meta_service_->restart().ok());
  }
  for (uint64_t seq = 4; seq <= 6; ++seq) put_object(seq, 30);
  ASSERT_TRUE(wait_registered(9)) << "180 rows by 20";
  ASSERT_TRUE(shutdown());
  verify_registered();
  const uint64_t upload_failed = counter(FragOperation::kUploadFail) - upload_fail;
  const uint64_t submit_failed = counter(FragOperation::kSubmitFail) - submit_fail;
  std::cerr << fault.name << ": failed uploads " << upload_failed << ", failed registrations " << submit_failed << "\n";
  EXPECT_EQ(upload_failed, lines_starting("Retries="));
  EXPECT_EQ(submit_failed, lines_starting("retries="));
  if (fault.meta_errors && !fault.meta_restart) {
    EXPECT_EQ(submit_failed, 4u);
  }
  if (fault.meta_errors) {
    EXPECT_GE(submit_failed, 4u);
  }
  if (!fault.s3_restart) {
    EXPECT_EQ(upload_failed, 0u);
  }
  if (!fault.meta_restart && !fault.meta_errors) {
    EXPECT_EQ(submit_failed, 0u);
  }
  // Each attempt the meta service saw was answered once; successes are
  // exactly the registered fragments.
  EXPECT_EQ(successes().size(), 9u);
  EXPECT_EQ(shutdown_lines(), kNormalShutdown);
}

INSTANTIATE_TEST_SUITE_P(Faults, ShardWriterFaultTest,
                         ::testing::Values(Fault{"s3_restart", true, false, false},
                                           Fault{"meta_restart", false, true, false},
                                           Fault{"meta_errors", false, false, true},
                                           Fault{"together", true, true, true}),
                         [](const auto& info) { return info.param.name; });

// The placement service stopped while the writer cuts, then started again
// on its port: the cuts that find no path keep their fragment open (the
// writer stays up and keeps taking rows), the first path after the restart
// cuts it, and every row is registered exactly once under ids that keep
// rising across the restart.
TEST_F(ShardWriterTest, APlacementRestartAtACutKeepsTheOpenFragmentAndRegistersEveryRowOnce) {
  for (uint64_t seq = 1; seq <= 2; ++seq) put_object(seq, 30);
  start(frag_config(20));
  ASSERT_TRUE(wait_registered(3)) << "60 rows by 20";
  const int port = plax_->port();
  plax_->stop();
  for (uint64_t seq = 3; seq <= 4; ++seq) put_object(seq, 30);
  ASSERT_TRUE(eventually([&] { return writer_->status().frag_path_failures >= 3; })) << "no cut was tried";
  EXPECT_EQ(writer_->status().health, ShardHealth::kRunning);
  EXPECT_EQ(writer_->status().frags_handed_over, 3u) << "no fragment left without a path of its own";
  vorn::testing::FakePlaxOptions again;
  again.port = port;
  auto restarted = FakePlax::start(again);
  ASSERT_TRUE(restarted.ok()) << restarted.error().to_string();
  plax_ = std::move(*restarted);
  ASSERT_TRUE(wait_registered(4)) << "the kept fragment is cut once a path comes back";
  put_object(5, 30);
  ASSERT_TRUE(wait_registered(5)) << "cuts go on as usual after the restart";
  ASSERT_TRUE(shutdown());
  verify_registered();
  const auto regs = successes();
  EXPECT_GE(regs[3].frag_metas(0).property().count(), 21u) << "the kept fragment took rows past its limit";
  EXPECT_TRUE(lines_with("shard writer error").empty());
  EXPECT_FALSE(lines_with("new fragment path taken after failures=").empty());
  EXPECT_EQ(shutdown_lines(), kNormalShutdown);
}

TEST_F(ShardWriterTest, ShutdownWaitsForTheMetaServiceShowsProgressAndRegistersEverything) {
  for (uint64_t seq = 1; seq <= 2; ++seq) put_object(seq, 30);
  start(frag_config(20));
  ASSERT_TRUE(wait_registered(3));
  meta_service_->stop();
  put_object(3, 30);
  ASSERT_TRUE(wait_handed_over(4));
  auto done = shutdown_async();
  EXPECT_EQ(done.wait_for(milliseconds(1500)), std::future_status::timeout) << "shutdown returned with meta down";
  const auto progress = lines_with("Shutdown still waiting: shard_id=5");
  ASSERT_FALSE(progress.empty());
  EXPECT_THAT(progress.back(), HasSubstr("still unregistered="));
  EXPECT_THAT(progress.back(), ::testing::Not(HasSubstr("still unregistered=0")));
  ASSERT_TRUE(meta_service_->restart().ok());
  ASSERT_EQ(done.wait_for(seconds(60)), std::future_status::ready) << "shutdown did not end once meta was back";
  EXPECT_TRUE(done.get());
  verify_registered();
  EXPECT_EQ(successes().size(), 5u);
  EXPECT_EQ(shutdown_lines(), kNormalShutdown);
  // Progress lines come only while the shutdown waits for the uploader.
  const auto all = logs_.lines();
  auto first_progress = std::find_if(all.begin(), all.end(),
                                     [](const std::string& l) { return l.starts_with("Shutdown still waiting"); });
  auto submit_done = std::find(all.begin(), all.end(), "wait_and_submit finished: shard_id=5");
  EXPECT_LT(first_progress, submit_done);
}

TEST_F(ShardWriterTest, AFailedFragmentWriterShowsAsDegradedWhileTheReaderKeepsRetrying) {
  put_object(1, 10);
  put_object(2, 10, /*bad_row=*/4);
  start(frag_config(1000));
  ASSERT_TRUE(eventually([&] { return writer_->status().health == ShardHealth::kDegraded; }));
  const ShardWriterStatus s = writer_->status();
  EXPECT_EQ(s.shard_id, kShard);
  EXPECT_EQ(s.tracing_id, "t_1/i_2/s_5");
  EXPECT_EQ(s.failed_task, "cdc_log_frag_writer");
  EXPECT_THAT(s.first_error, StartsWith("Failed to get version="));
  EXPECT_THAT(s.first_error, HasSubstr(" from " + cdc_key(2) + ":4"));
  EXPECT_EQ(shard_health_text(s.health), "degraded");
  EXPECT_EQ(lines_with("shard writer error Failed to get version=").size(), 1u);
  // A new object: the reader fails to send it and starts over, again and again.
  put_object(3, 5);
  const bool retried = eventually([&] { return lines_with("CDCLogReader, err=Failed to send").size() >= 3; }, seconds(20));
  if (!retried) {
    for (auto& l : logs_.lines()) std::cerr << "LOG " << l.substr(0, 200) << "\n";
  }
  ASSERT_TRUE(retried);
  ASSERT_TRUE(shutdown());
  EXPECT_TRUE(meta_service_->requests(MetaMethod::kAppendDeltaFragMeta).empty())
      << "the failed fragment was dropped, never registered";
  EXPECT_EQ(shutdown_lines(), kNormalShutdown) << "the writer's own error line is the only sign";
}

// A refusal no retry can change ends the submitter: the shard shows as
// degraded with the refusal, nothing after that fragment is registered (the
// rows already registered stay), and the shard stops working for nothing:
// its reader ends, its fragment writer drops the open fragment, no folder of
// it is left, and an object written afterwards is never fetched. Shutdown
// returns without the meta service ever changing its mind.
TEST_F(ShardWriterTest, ARefusalForGoodStopsTheShardsWorkAndShutdownStillReturns) {
  for (uint64_t seq = 1; seq <= 3; ++seq) put_object(seq, 20);
  vorn::AppendFragMetaResponse refused;
  refused.set_status(vorn::FragRangeMismatch);
  // The first fragment registers, the second is refused for good.
  meta_service_->push_answer(MetaMethod::kAppendDeltaFragMeta, FakeAnswer::success());
  meta_service_->push_answer(MetaMethod::kAppendDeltaFragMeta, FakeAnswer::response(refused));
  const uint64_t fails = counter(FragOperation::kSubmitFail);
  start(frag_config(20));
  ASSERT_TRUE(eventually([&] { return writer_->status().health == ShardHealth::kDegraded; }));
  const ShardWriterStatus s = writer_->status();
  EXPECT_EQ(s.failed_task, "wait_and_submit");
  EXPECT_THAT(s.first_error, HasSubstr("the meta service refused the fragment with status FragRangeMismatch, which "
                                       "no retry can change, shard_id=5, frag_path=" + kFragPrefix + "/t_1/i_2/f_"));
  EXPECT_EQ(s.frags_registered, 1u);
  ASSERT_TRUE(eventually([&] { return !writer_->status().reading; })) << "the reader goes on after the refusal";
  EXPECT_EQ(lines_with("t_1/i_2/s_5 registrations refused for good: the shard stops reading and indexing until it "
                       "is removed, err=" + s.first_error).size(), 1u);
  // The open fragment and every one cut behind the refused one go, folders
  // and all, while the shard stays assigned.
  ASSERT_TRUE(eventually([&] {
    return frag_folders().empty() && !lines_with("dropped the open fragment, which cannot be registered").empty();
  })) << "a fragment folder of the refused shard is left";
  const uint64_t handed_over = writer_->status().frags_handed_over;
  put_object(4, 20);
  ASSERT_TRUE(shutdown(seconds(60))) << "shutdown waited on a refused fragment";
  EXPECT_EQ(meta_service_->requests(MetaMethod::kAppendDeltaFragMeta).size(), 2u) << "the refusal was not retried";
  EXPECT_TRUE(lines_with("get_object " + cdc_key(4)).empty()) << "an object written after the refusal was read";
  EXPECT_EQ(counter(FragOperation::kSubmitFail), fails + 1);
  EXPECT_LE(handed_over, 3u);
  EXPECT_TRUE(frag_folders().empty());
  // Nothing of the shard runs on past its shutdown.
  EXPECT_TRUE(eventually([&] { return pool_.use_count() == 1; })) << "a task of the shard runs on past its shutdown";
}

// The kernel's names of an engine writer's threads: its indexing workers and
// finalize helper, document-store compressors, segment updater and merge
// threads.
constexpr std::string_view kEngineWriterThreads[] = {"thrd-fulmex-", "docstore-compre", "segment_updater",
                                                     "merge_thread_"};

// A delta fragment whose deleted set cannot be written (a folder stands
// where its file goes) fails its finalize while the fragment before it waits
// for its registration and another is queued behind it. Once the fragment
// before it is registered, the failure ends the submitter and halts the
// shard: the warning and the status name the finalize's error, and while the
// shard stays assigned no fragment folder is left, the failed one's
// included, and no engine writer runs. Nothing after the failed fragment is
// registered, and shutdown returns.
TEST_F(ShardWriterTest, AFailedFinalizeHaltsTheShardNamingItsErrorAndLeavesNothingBehind) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  meta_service_->set_responder(MetaMethod::kAppendDeltaFragMeta, [this, release](const google::protobuf::Message& m) {
    if (!release->load()) {
      vorn::AppendFragMetaResponse again;
      again.set_status(vorn::TryAgain);
      return FakeAnswer::response(again);
    }
    std::lock_guard lock(mu_);
    successes_.push_back(dynamic_cast<const vorn::AppendDeltaFragMetaRequest&>(m));
    return FakeAnswer::success();
  });
  start(frag_config(20));
  put_object(1, 20);
  ASSERT_TRUE(wait_handed_over(1));
  // The fragment opened at the first cut has the highest id.
  std::string failing;
  for (const std::string& f : frag_folders()) {
    if (frag_id_of(f) > frag_id_of(failing)) failing = f;
  }
  ASSERT_FALSE(failing.empty());
  ASSERT_TRUE(std::filesystem::create_directories(frag_deleted_set_path(failing)));
  put_object(2, 20, -1, "UPDATE");  // every handle in the deleted set
  ASSERT_TRUE(wait_handed_over(2));
  put_object(3, 20);
  ASSERT_TRUE(wait_handed_over(3));
  size_t engine_threads = 0;
  for (std::string_view p : kEngineWriterThreads) engine_threads += vorn::testing::thread_names(p).size();
  ASSERT_GT(engine_threads, 0u) << "the open fragment has an engine writer";

  release->store(true);
  ASSERT_TRUE(eventually([&] { return writer_->status().health == ShardHealth::kDegraded; }));
  const ShardWriterStatus s = writer_->status();
  EXPECT_EQ(s.failed_task, "wait_and_submit");
  EXPECT_THAT(s.first_error, StartsWith("Create File failed=" + frag_deleted_set_path(failing)));
  EXPECT_EQ(lines_with("t_1/i_2/s_5 fragment finalize failed: the shard stops reading and indexing until it is "
                       "removed, err=" + s.first_error).size(), 1u);
  EXPECT_TRUE(lines_with("registrations refused for good").empty());
  EXPECT_TRUE(eventually([&] { return frag_folders().empty(); })) << "a fragment folder of the halted shard is left";
  for (std::string_view p : kEngineWriterThreads) {
    EXPECT_TRUE(vorn::testing::wait_threads_with_prefix(p, 0)) << "an engine writer of the halted shard runs";
  }
  EXPECT_FALSE(writer_->status().reading);

  ASSERT_TRUE(shutdown(seconds(60))) << "shutdown waited after the halt";
  ASSERT_EQ(successes().size(), 1u);
  EXPECT_EQ(successes()[0].frag_metas(0).property().count(), 20u) << "the first object's rows";
  EXPECT_TRUE(eventually([&] { return pool_.use_count() == 1; })) << "a task of the shard runs on past its shutdown";
}

TEST_F(ShardWriterTest, AReaderThatCannotBeBuiltLeavesNothingRunningOrRegistered) {
  utils::ShardMeta m = shard();
  m.end_key.clear();
  put_object(1, 5);
  auto w = create(frag_config(1), m);
  ASSERT_FALSE(w.ok());
  EXPECT_THAT(w.error().to_string(), HasSubstr("Invalid handle range"));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(meta_service_->requests(MetaMethod::kAppendDeltaFragMeta).empty());
  EXPECT_TRUE(lines_with("upload success").empty());
}

TEST_F(ShardWriterTest, OneshotShutdownWaitsForTheReadersPass) {
  for (uint64_t seq = 1; seq <= 2; ++seq) put_object(seq, 15);
  start(frag_config(1000), /*oneshot=*/true);
  ASSERT_TRUE(shutdown());
  verify_registered();
  EXPECT_EQ(successes().size(), 1u);
  EXPECT_EQ(shutdown_lines(), (std::vector<std::string>{
                                  "Oneshot mode, waiting for cdc_log_reader to finish: shard_id=5",
                                  "cdc_log_reader finished: shard_id=5",
                                  "cdc_log_frag_writer finished: shard_id=5",
                                  "recv_and_upload finished: shard_id=5",
                                  "wait_and_submit finished: shard_id=5",
                              }));
}

#else  // VORN_PIPELINE_SLOW_RUN

// The same pipeline on the real clock: a cut by age at a real tick, and a
// meta service restart that real back-off rides out.
TEST_F(ShardWriterTest, RealClockAgeCutAndMetaRestart) {
  put_object(1, 10);
  start(frag_config(1000, seconds(1)));
  ASSERT_TRUE(wait_registered(1));
  EXPECT_EQ(lines_with("switch trigger by timeout").size(), 1u);
  meta_service_->stop();
  put_object(2, 10);
  ASSERT_TRUE(wait_handed_over(2));
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_TRUE(meta_service_->restart().ok());
  ASSERT_TRUE(wait_registered(2));
  ASSERT_TRUE(shutdown());
  verify_registered();
  EXPECT_EQ(successes().size(), 2u);
  EXPECT_EQ(shutdown_lines(), kNormalShutdown);
}

#endif  // VORN_PIPELINE_SLOW_RUN

}  // namespace
}  // namespace vorn::shard::writer
