// The uploader against real peers on 127.0.0.1: s3rver (or a scripted HTTP
// server where answers must be timed or refused), the fake meta service over
// gRPC, real fragments on the real engine; back-off sequences on test clocks.
// Built twice: the unit binary runs everything but the real-time run, which
// the "slow" binary (VORN_UPLOADER_SLOW_RUN) runs alone.

#include "vorn_shard/writer/frag_uploader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/eventually.h"
#include "testing/runtime/test_runtime.h"
#include "testing/s3/fake_http_server.h"
#include "testing/s3/forward.h"
#include "testing/s3/s3rver.h"
#include "testing/temp_dir/immutable.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_shard/utils/s3/frag_files.h"
#include "vorn_shard/utils/s3/upload_frag.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_shard/utils/schema/test_columns.h"

namespace vorn::shard::writer::test_kit {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using system::async::ManualClock;
using system::async::Span;
using utils::GrpcMetaClient;
using utils::metrics::FragOperation;
using vorn::grpc::GrpcCode;
using vorn::grpc::MetaMethod;
using vorn::testing::FakeAnswer;
using vorn::testing::FakeHttpServer;
using vorn::testing::FakeMetaService;
using vorn::testing::FakeReply;
using vorn::testing::S3rver;
using OT = OperationType;
using Uploader = FragUploader<GrpcMetaClient>;

constexpr int64_t kTable = 1, kIndex = 2;
constexpr uint64_t kShard = 5;
inline const std::string kBucket = "bkt";
inline const std::string kPrefix = "pre";

// Sleeps are recorded and move the time on as on a ManualClock, but each
// also waits a few real milliseconds: a retry loop against a peer that is
// down then spins slowly enough to be counted.
class PacedClock final : public system::async::Clock {
 public:
  system::async::MonoTime now() const override { return inner_.now(); }
  boost::asio::awaitable<void> sleep(Span span) override {
    co_await inner_.sleep(span);
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  std::vector<Span> sleeps() const { return inner_.sleeps(); }

 private:
  ManualClock inner_;
};

inline std::vector<Span> secs(std::initializer_list<int> s) {
  std::vector<Span> out;
  for (int v : s) out.push_back(std::chrono::seconds(v));
  return out;
}

// The expected back-off of failures 1..n.
inline std::vector<Span> backoff_of(uint64_t n) {
  std::vector<Span> out;
  for (uint64_t i = 1; i <= n; ++i) out.push_back(retry_backoff(i));
  return out;
}

inline uint64_t counter(FragOperation op) { return utils::metrics::frag_operation_count(op).get(); }

using vorn::testing::eventually;

class FragUploaderTest : public ::testing::Test {
 protected:
  FragUploaderTest() : meta_({utils::schema::test_columns::col(2, 15)},
                             {utils::schema::test_columns::col(1, 8, 0, true)}) {
    schema_ = *meta_.build_index_schema();
    fields_.emplace(*DocFields::resolve(schema_, meta_.index_columns(), meta_.pk_columns()));
    auto pool = system::async::BlockingPool::start(2, "upload-test");
    EXPECT_TRUE(pool.ok());
    pool_ = std::shared_ptr<system::async::BlockingPool>(std::move(*pool));
  }

  void SetUp() override {
    auto fake = FakeMetaService::start();
    ASSERT_TRUE(fake.ok()) << fake.error().to_string();
    fake_ = std::move(*fake);
  }

  // A failed case shows what the pipeline logged: a wait that ran out says
  // little by itself on a busy machine.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& l : logs_.lines()) std::cerr << "LOG " << l.substr(0, 300) << "\n";
  }

  void start_s3rver() {
    auto s = S3rver::start((dir_ / "s3").string(), {kBucket});
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    s3rver_.emplace(std::move(*s));
    s3_endpoint_ = s3rver_->endpoint();
  }

  std::shared_ptr<const common::s3::S3Client> s3_client() {
    config::S3Config c;
    c.endpoint = s3_endpoint_;
    c.region = "us-east-1";
    c.access_key = S3rver::kAccessKey;
    c.secret_key = S3rver::kSecretKey;
    std::shared_ptr<const common::s3::S3Client> client = utils::s3::new_s3_client(c);
    if (!upload_bodies_) return client;
    common::s3::S3ClientOptions o = client->options();
    o.upload_bodies = upload_bodies_;
    o.upload_piece_bytes = upload_piece_bytes_;
    return std::make_shared<const common::s3::S3Client>(std::move(o));
  }

  GrpcMetaClient meta_client(const FakeMetaService& fake, vorn::grpc::MetaServiceClientOptions o = short_calls()) {
    auto c = vorn::grpc::MetaServiceClient::connect("http://" + fake.endpoint(), o);
    EXPECT_TRUE(c.ok());
    return GrpcMetaClient(std::move(*c));
  }

  static vorn::grpc::MetaServiceClientOptions short_calls() {
    vorn::grpc::MetaServiceClientOptions o;
    o.call_timeout = std::chrono::seconds(5);
    o.connect_timeout = std::chrono::seconds(1);
    o.max_reconnect_backoff = std::chrono::milliseconds(300);
    return o;
  }

  std::string root() const { return (dir_ / "data").string(); }
  std::string local_path(uint64_t id) const { return fmt::format("{}/t_{}/i_{}/f_{}", root(), kTable, kIndex, id); }
  static std::string s3_path(uint64_t id) { return fmt::format("{}/t_{}/i_{}/f_{}", kPrefix, kTable, kIndex, id); }

  // A fragment f_<id> of `docs` inserts of a few hundred bytes of text each,
  // of words that do not repeat much (so its files stay that large). A
  // larger `mem_budget` keeps more of them in one segment, so its files grow.
  FragWriter wordy_frag(uint64_t id, int docs, uint64_t mem_budget = 64'000'000) {
    FragWriterBuilder b;
    b.local_data_path(root()).frag_path(local_path(id)).schema(schema_).index_num_threads(1)
        .index_mem_budget(mem_budget).is_base(false).cdc_s3_last_file(fmt::format("cdc/CDC{:08}.json", id));
    auto f = b.build();
    EXPECT_TRUE(f.ok()) << f.error().to_string();
    uint64_t x = id * 7919;
    for (int d = 0; d < docs; ++d) {
      std::string text;
      for (int w = 0; w < 40; ++w) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        text += fmt::format("w{:x} ", x >> 40);
      }
      RawDoc raw;
      raw.index_column_values = {{2, std::move(text)}};
      raw.pk_column_values = {{1, fmt::format("{}", d)}};
      raw.op_type = OT::kInsert;
      auto doc = FulmexDoc::create(fmt::format("h{}", d), id, raw, *fields_);
      EXPECT_TRUE(doc.ok());
      EXPECT_TRUE(f->add_fulmex_doc(std::move(*doc)).ok());
    }
    return std::move(*f);
  }

  // A fragment f_<id> holding an Insert of "a" and an Update of "b" (so a
  // delta fragment has a deleted set, and a base one fails its finalize).
  FragWriter frag(uint64_t id, bool is_base = false) {
    FragWriterBuilder b;
    b.local_data_path(root()).frag_path(local_path(id)).schema(schema_).index_num_threads(1)
        .index_mem_budget(64'000'000).is_base(is_base);
    if (!is_base) b.cdc_s3_last_file(fmt::format("cdc/CDC{:08}.json", id));
    auto f = b.build();
    EXPECT_TRUE(f.ok()) << f.error().to_string();
    for (auto [h, op] : {std::pair{"a", OT::kInsert}, std::pair{"b", OT::kUpdate}}) {
      RawDoc raw;
      raw.index_column_values = {{2, fmt::format("text of {}", id)}};
      raw.pk_column_values = {{1, "7"}};
      raw.op_type = op;
      auto d = FulmexDoc::create(h, id, raw, *fields_);
      EXPECT_TRUE(d.ok());
      EXPECT_TRUE(f->add_fulmex_doc(std::move(*d)).ok());
    }
    return std::move(*f);
  }

  void start(uint64_t shard_id = kShard, system::async::Clock* clock = nullptr,
             Uploader::Reresolve reresolve = {}, std::optional<GrpcMetaClient> client = std::nullopt,
             Uploader::OnStopped on_stopped = {}) {
    auto [tx, rx] = system::async::channel<FragWriter>(100);
    tx_.emplace(std::move(tx));
    UploaderRuntime rt{rt_.executor(), pool_, clock ? clock : &system::async::steady_clock()};
    uploader_.emplace(Uploader::create(rt, kTable, kIndex, shard_id, "10.0.0.1:9000",
                                       client ? std::move(*client) : meta_client(*fake_), s3_client(), kBucket,
                                       kPrefix, std::move(rx), std::move(reresolve), std::move(on_stopped)));
  }

  void send(FragWriter f) { ASSERT_TRUE(tx_->try_send(std::move(f)).ok()); }

  // An uploader of its own on `clock`, registering with `fake`, handed `f`
  // and then its channel's end; the caller shuts it down.
  Uploader uploader_of(FragWriter f, system::async::Clock& clock, const FakeMetaService& fake,
                       Uploader::OnStopped on_stopped, StoreRefusal policy) {
    auto [tx, rx] = system::async::channel<FragWriter>(100);
    Uploader up = Uploader::create(UploaderRuntime{rt_.executor(), pool_, &clock}, kTable, kIndex, kShard,
                                   "10.0.0.1:9000", meta_client(fake), s3_client(), kBucket, kPrefix, std::move(rx),
                                   {}, std::move(on_stopped), policy);
    EXPECT_TRUE(tx.try_send(std::move(f)).ok());
    return up;
  }

  // Closes the fragment channel and waits for the uploader's end; keeps
  // what shutdown reported in `shutdown_error_` ("" for success).
  void close_and_shutdown() {
    tx_.reset();
    Uploader up = std::move(*uploader_);
    uploader_.reset();
    auto outcome = shutdown_outcome(std::move(up));
    ASSERT_TRUE(outcome) << "shutdown did not end";
    shutdown_error_ = *outcome;
  }

  // What `up`'s shutdown reported ("" for success); nothing when it did not
  // end in time.
  std::optional<std::string> shutdown_outcome(Uploader up) {
    auto task = [](Uploader u) -> boost::asio::awaitable<std::string> {
      base::Status st = co_await std::move(u).shutdown();
      co_return st.ok() ? std::string() : st.error().to_string();
    };
    return rt_.run(task(std::move(up)), std::chrono::seconds(60));
  }

  std::vector<vorn::AppendDeltaFragMetaRequest> deltas() const {
    return fake_->decoded_requests<vorn::AppendDeltaFragMetaRequest>(MetaMethod::kAppendDeltaFragMeta);
  }
  std::vector<std::string> registered_paths() const {
    std::vector<std::string> out;
    for (const auto& r : deltas()) out.push_back(r.frag_metas(0).frag_path());
    return out;
  }

  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : logs_.lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  bool logged(std::string_view prefix) const { return !lines_starting(prefix).empty(); }

  std::vector<std::string> objects_under(const std::string& prefix) {
    auto list = [](std::shared_ptr<const common::s3::S3Client> c, std::string bucket, std::string p)
        -> boost::asio::awaitable<std::vector<std::string>> {
      auto r = co_await c->list_all_objects(std::move(bucket), std::move(p));
      std::vector<std::string> keys;
      if (r.ok()) {
        for (auto& o : *r) keys.push_back(o.key);
      }
      co_return keys;
    };
    auto r = rt_.run(list(s3_client(), kBucket, prefix));
    return r ? *r : std::vector<std::string>{};
  }

  vorn::testing::LogCapture logs_;
  vorn::testing::TempDir dir_{"vorn-frag-uploader"};
  utils::schema::IndexMeta meta_;
  fulmex::schema::Schema schema_;
  std::optional<DocFields> fields_;
  // Outlives the blocking pool: a finalize still running on the pool when a
  // test ends hands its result to this runtime.
  vorn::testing::TestRuntime rt_{4};
  std::shared_ptr<system::async::BlockingPool> pool_;
  std::unique_ptr<FakeMetaService> fake_;
  std::optional<S3rver> s3rver_;
  std::string s3_endpoint_;
  // Set: the uploader's client holds its bodies within this budget instead
  // of the node's.
  std::shared_ptr<system::async::ByteBudget> upload_bodies_;
  std::size_t upload_piece_bytes_ = common::s3::kUploadPieceBytes;
  std::optional<system::async::Sender<FragWriter>> tx_;
  std::optional<Uploader> uploader_;
  std::string shutdown_error_;
};

// A fragment's files go up a few at a time, so one attempt may meet several
// refusals: tests that count attempts refuse the object every attempt puts
// once.
inline bool is_meta_put(const vorn::testing::RecordedRequest& req) {
  return req.method == "PUT" && req.target.ends_with("/index/meta.json");
}

// Answers every PUT at once, except those under a fragment in `slow`.
inline FakeHttpServer::Handler put_ok(std::vector<std::string> slow = {}, std::chrono::milliseconds delay = {}) {
  return [slow, delay](const vorn::testing::RecordedRequest& req) {
    FakeReply r;
    for (const auto& s : slow) {
      if (req.target.find("/" + s + "/") != std::string::npos) r.delay = delay;
    }
    return r;
  };
}

}  // namespace vorn::shard::writer::test_kit

namespace vorn::shard::writer {
namespace {

using namespace test_kit;  // NOLINT: the kit is this file's vocabulary
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using system::async::ManualClock;
using vorn::grpc::GrpcCode;
using vorn::grpc::MetaMethod;
using vorn::testing::FakeAnswer;
using vorn::testing::FakeHttpServer;
using vorn::testing::FakeMetaService;
using vorn::testing::FakeReply;
using utils::GrpcMetaClient;
using utils::metrics::FragOperation;

#ifndef VORN_UPLOADER_SLOW_RUN

TEST_F(FragUploaderTest, RegistrationKeepsArrivalOrderWhenALaterUploadFinishesFirst) {
  FakeHttpServer s3(put_ok({"f_1"}, std::chrono::milliseconds(200)));
  s3_endpoint_ = s3.endpoint();
  start();
  send(frag(1));
  send(frag(2));
  close_and_shutdown();
  EXPECT_THAT(registered_paths(), ElementsAre(s3_path(1), s3_path(2)));
  auto uploads = lines_starting("t_1/i_2/s_5 upload success");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_THAT(uploads[0], HasSubstr("frag_path=" + local_path(2))) << "f_2's upload ended first";
  auto submits = lines_starting("t_1/i_2/s_5 submit success");
  ASSERT_EQ(submits.size(), 2u);
  EXPECT_THAT(submits[0], StartsWith("t_1/i_2/s_5 submit success, frag_path=" + s3_path(1) + ", elapsed="));
  EXPECT_FALSE(std::filesystem::exists(local_path(1)));
  EXPECT_FALSE(std::filesystem::exists(local_path(2)));
}

TEST_F(FragUploaderTest, RequestsCarryTheirFieldsAndTheWatermark) {
  start_s3rver();
  start();
  send(frag(7));
  close_and_shutdown();
  const auto all = deltas();
  ASSERT_EQ(all.size(), 1u);
  const auto& d = all[0];
  EXPECT_EQ(d.table_id(), kTable);
  EXPECT_EQ(d.index_id(), kIndex);
  EXPECT_EQ(d.shard_id(), kShard);
  EXPECT_EQ(d.shard_writer(), "10.0.0.1:9000");
  ASSERT_EQ(d.frag_metas_size(), 1);
  EXPECT_EQ(d.frag_metas(0).frag_path(), s3_path(7));
  EXPECT_TRUE(d.frag_metas(0).has_deleted_set());
  EXPECT_EQ(d.frag_metas(0).property().count(), 2u);
  EXPECT_EQ(d.last_cdc_file(), "cdc/CDC00000007.json");
  // Every file the FragMeta names is stored, and nothing else.
  auto files = utils::s3::decode_frag_meta(d.frag_metas(0));
  ASSERT_TRUE(files.ok());
  std::vector<std::string> want;
  for (auto& f : *files) want.push_back(s3_path(7) + "/" + f);
  auto stored = objects_under(s3_path(7) + "/");
  std::sort(want.begin(), want.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, want);
  EXPECT_THAT(lines_starting("t_1/i_2/s_5 submit_to_meta_service"),
              ElementsAre("t_1/i_2/s_5 submit_to_meta_service, resp=AppendFragMetaResponse { status: Success }, "
                          "frag_path=" + local_path(7) + ", last_cdc_file=cdc/CDC00000007.json"));
  // The exact bytes: fields 1-6 in order, one FragMeta.
  std::string bytes = fake_->requests(MetaMethod::kAppendDeltaFragMeta)[0].bytes;
  EXPECT_EQ(bytes, delta_frag_request(kTable, kIndex, kShard, "10.0.0.1:9000", d.frag_metas(0),
                                      "cdc/CDC00000007.json").SerializeAsString());
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x08);  // field 1, varint
}

TEST_F(FragUploaderTest, ShardZeroRefusesDeltasWithoutACallAndRegistersABaseFragment) {
  start_s3rver();
  start(/*shard_id=*/0);
  send(frag(9));
  close_and_shutdown();
  // A delta fragment on shard 0 is refused without a call...
  EXPECT_TRUE(fake_->all_requests().empty());
  EXPECT_TRUE(logged("t_1/i_2/s_0 wait_and_submit stopped, later fragments are not registered, err=" +
                     std::string(kShardZeroDeltaMessage)));
  EXPECT_TRUE(logged("wait_and_submit finished: shard_id=0"));
  // The shutdown says the fragment was left unregistered.
  EXPECT_EQ(shutdown_error_, "wait_and_submit stopped, shard_id=0: " + std::string(kShardZeroDeltaMessage));

  // ...while a base fragment is registered with fields 1-3 only.
  start(0);
  FragWriterBuilder b;
  b.local_data_path(root()).frag_path(local_path(10)).schema(schema_).index_num_threads(1)
      .index_mem_budget(64'000'000).is_base(true);
  auto imported = b.build();
  ASSERT_TRUE(imported.ok());
  RawDoc raw;
  raw.index_column_values = {{2, "imported"}};
  raw.pk_column_values = {{1, "7"}};
  ASSERT_TRUE(imported->add_fulmex_doc(*FulmexDoc::create("h", 1, raw, *fields_)).ok());
  send(std::move(*imported));
  close_and_shutdown();
  EXPECT_EQ(shutdown_error_, "");
  auto bases = fake_->decoded_requests<vorn::AppendBaseFragMetaRequest>(MetaMethod::kAppendBaseFragMeta);
  ASSERT_EQ(bases.size(), 1u);
  EXPECT_EQ(bases[0].table_id(), kTable);
  EXPECT_EQ(bases[0].index_id(), kIndex);
  ASSERT_EQ(bases[0].frag_metas_size(), 1);
  EXPECT_EQ(bases[0].frag_metas(0).frag_path(), s3_path(10));
  EXPECT_FALSE(bases[0].frag_metas(0).has_deleted_set());
  EXPECT_EQ(fake_->requests(MetaMethod::kAppendBaseFragMeta)[0].bytes,
            base_frag_request(kTable, kIndex, bases[0].frag_metas(0)).SerializeAsString());
  EXPECT_TRUE(lines_starting("t_1/i_2/s_0 submit_to_meta_service").empty()) << "no response line for a base";
  // The receiver may end before the last registration; the submitter last.
  EXPECT_EQ(lines_starting("recv_and_upload finished: shard_id=0").size(), 2u);
  EXPECT_EQ(logs_.lines().back(), "wait_and_submit finished: shard_id=0");
}

TEST_F(FragUploaderTest, UploadFailingThreeTimesBacksOffOneTwoThreeSeconds) {
  std::atomic<int> refusals{3};
  FakeHttpServer s3([&](const vorn::testing::RecordedRequest& req) {
    FakeReply r;
    if (is_meta_put(req) && refusals.fetch_sub(1) > 0) r.status = 503;
    return r;
  });
  s3_endpoint_ = s3.endpoint();
  ManualClock clock;
  const uint64_t fails = counter(FragOperation::kUploadFail);
  start(kShard, &clock);
  send(frag(1));
  close_and_shutdown();
  auto retries = lines_starting("Retries=");
  ASSERT_EQ(retries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_THAT(retries[i], StartsWith(fmt::format("Retries={}, frag_path={}, err=", i, local_path(1))));
  }
  EXPECT_EQ(clock.sleeps(), secs({1, 2, 3}));
  EXPECT_EQ(counter(FragOperation::kUploadFail), fails + 3);
  EXPECT_EQ(lines_starting("t_1/i_2/s_5 upload success").size(), 1u);
  EXPECT_THAT(registered_paths(), ElementsAre(s3_path(1)));
}

TEST_F(FragUploaderTest, S3DownThenBackIsRetriedUntilStored) {
  start_s3rver();
  s3rver_->stop();
  PacedClock clock;
  const uint64_t fails = counter(FragOperation::kUploadFail);
  start(kShard, &clock);
  send(frag(1));
  ASSERT_TRUE(eventually([&] { return counter(FragOperation::kUploadFail) >= fails + 3; }));
  ASSERT_TRUE(s3rver_->restart().ok());
  // A restarted s3rver on a busy machine can take a while to serve again.
  ASSERT_TRUE(fake_->wait_for_requests(MetaMethod::kAppendDeltaFragMeta, 1, std::chrono::seconds(60)));
  close_and_shutdown();
  auto retries = lines_starting("Retries=");
  const uint64_t n = retries.size();
  ASSERT_GE(n, 3u);
  for (uint64_t i = 0; i < n; ++i) {
    EXPECT_THAT(retries[i], StartsWith(fmt::format("Retries={}, frag_path={}, err=Upload ", i, local_path(1))));
  }
  EXPECT_EQ(counter(FragOperation::kUploadFail), fails + n);
  EXPECT_EQ(clock.sleeps(), backoff_of(n));
  EXPECT_THAT(registered_paths(), ElementsAre(s3_path(1)));
  EXPECT_FALSE(objects_under(s3_path(1) + "/").empty());
}

TEST_F(FragUploaderTest, RegistrationFaultsAreRetriedWithTheSameBytesAndCapAtSixtySeconds) {
  start_s3rver();
  vorn::AppendFragMetaResponse unknown, again;
  unknown.set_status(vorn::UnknownError);
  again.set_status(vorn::TryAgain);
  fake_->push_answer(MetaMethod::kAppendDeltaFragMeta, FakeAnswer::status(GrpcCode::kUnavailable, "not leader"));
  fake_->push_answer(MetaMethod::kAppendDeltaFragMeta, FakeAnswer::response(unknown));
  fake_->push_answer(MetaMethod::kAppendDeltaFragMeta, FakeAnswer::response(again));
  for (int i = 0; i < 59; ++i) {
    fake_->push_answer(MetaMethod::kAppendDeltaFragMeta, FakeAnswer::status(GrpcCode::kInternal, "busy"));
  }
  ManualClock clock;
  const uint64_t fails = counter(FragOperation::kSubmitFail);
  start(kShard, &clock);
  send(frag(1));
  send(frag(2));
  close_and_shutdown();

  auto requests = fake_->requests(MetaMethod::kAppendDeltaFragMeta);
  ASSERT_EQ(requests.size(), 62u + 1u + 1u);
  for (size_t i = 1; i < 63; ++i) EXPECT_EQ(requests[i].bytes, requests[0].bytes) << "attempt " << i;
  EXPECT_THAT(registered_paths().back(), s3_path(2));
  EXPECT_EQ(counter(FragOperation::kSubmitFail), fails + 62);
  EXPECT_EQ(clock.sleeps(), backoff_of(62));
  EXPECT_EQ(clock.sleeps().back(), std::chrono::seconds(60));

  auto retries = lines_starting("retries=");
  ASSERT_EQ(retries.size(), 62u);
  const std::string at = ", frag_path=" + s3_path(1) + ", Failed to append delta frag meta: ";
  EXPECT_THAT(retries[0], StartsWith("retries=1" + at));
  EXPECT_THAT(retries[0], HasSubstr("not leader"));
  EXPECT_EQ(retries[1], "retries=2" + at +
                            "the meta service refused the fragment: AppendFragMetaResponse { status: UnknownError }");
  EXPECT_THAT(retries[2], HasSubstr("status: TryAgain"));
  // The refused answers were shown as they came, and the fragment stayed.
  EXPECT_EQ(lines_starting("t_1/i_2/s_5 submit_to_meta_service").size(), 2u + 2u);
  EXPECT_EQ(lines_starting("t_1/i_2/s_5 submit success").size(), 2u);
}

// A status no retry can change ends the submitter at once: one call, an
// error naming the status, the shard and the fragment, nothing registered
// after it, and a shutdown that returns with that error.
TEST_F(FragUploaderTest, RefusalThatNoRetryCanChangeEndsTheSubmitter) {
  start_s3rver();
  const std::vector<std::pair<int, std::string>> cases = {
      {vorn::InvalidArguments, "InvalidArguments"},   {vorn::ShardNotFound, "ShardNotFound"},
      {vorn::IndexNotFound, "IndexNotFound"},         {vorn::WorkerNotFound, "WorkerNotFound"},
      {vorn::ShardNotScheduled, "ShardNotScheduled"}, {vorn::CompactionNotFound, "CompactionNotFound"},
      {vorn::FragRangeMismatch, "FragRangeMismatch"}, {7, "7 (not a defined status)"},
      {99, "99 (not a defined status)"},
  };
  uint64_t id = 0;
  for (const auto& [status, name] : cases) {
    SCOPED_TRACE(name);
    auto fake = FakeMetaService::start();
    ASSERT_TRUE(fake.ok());
    vorn::AppendFragMetaResponse refused;
    refused.set_status(static_cast<vorn::ErrorCode>(status));
    (*fake)->push_answer(MetaMethod::kAppendDeltaFragMeta, FakeAnswer::response(refused));
    ManualClock clock;
    const uint64_t fails = counter(FragOperation::kSubmitFail);
    std::optional<std::string> stopped;
    auto [tx, rx] = system::async::channel<FragWriter>(100);
    Uploader up = Uploader::create(UploaderRuntime{rt_.executor(), pool_, &clock}, kTable, kIndex, kShard,
                                   "10.0.0.1:9000", meta_client(**fake), s3_client(),
                                   kBucket, kPrefix, std::move(rx), {},
                                   [&stopped](SubmitterEnd why, const base::Error& e) {
                                     EXPECT_EQ(why, SubmitterEnd::kRefused);
                                     stopped = e.to_string();
                                   });
    const uint64_t first = ++id;
    ASSERT_TRUE(tx.try_send(frag(first)).ok());
    ASSERT_TRUE(tx.try_send(frag(++id)).ok());
    { auto closed = std::move(tx); }
    auto outcome = shutdown_outcome(std::move(up));
    ASSERT_TRUE(outcome) << "shutdown did not end";
    const std::string expected = "Failed to append delta frag meta: the meta service refused the fragment with status " +
                                 name + ", which no retry can change, shard_id=5, frag_path=" + s3_path(first);
    EXPECT_EQ(*outcome, "wait_and_submit stopped, shard_id=5: " + expected);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, expected);
    EXPECT_EQ((*fake)->requests(MetaMethod::kAppendDeltaFragMeta).size(), 1u);
    // No back-off: the refusal is not retried. The stop deletes what the
    // second fragment's upload, stopped part-way, stored; a store still
    // ending an aborted PUT may fail a delete of its key once, which is
    // tried again kRemovalPause later.
    EXPECT_THAT(clock.sleeps(), ::testing::Each(Span(utils::s3::kRemovalPause)));
    EXPECT_EQ(counter(FragOperation::kSubmitFail), fails + 1) << "the refused attempt counts like a failed one";
    // Nothing the uploader started outlives its shutdown: the refused
    // fragment was uploaded before its registration, and the one behind it
    // was uploaded or stopped, and its folder is gone either way.
    EXPECT_TRUE(logged("t_1/i_2/s_5 upload success, frag_path=" + local_path(first) + ","));
    EXPECT_FALSE(std::filesystem::exists(local_path(id)));
    EXPECT_TRUE(eventually([&] { return pool_.use_count() == 1; })) << "a task of the uploader still holds the pool";
  }
  EXPECT_EQ(lines_starting("t_1/i_2/s_5 submit success").size(), 0u);
}

// After a refusal nothing can be registered any more, so nothing more is
// uploaded: an upload behind the refused fragment that keeps failing (the
// object store refuses it) stops before its next attempt, and its folder
// goes once the stop has deleted what it may have stored; a fragment
// received later is dropped without a
// request; the sender is never kept waiting, and the shutdown ends whatever
// is left.
TEST_F(FragUploaderTest, AfterARefusalNothingMoreIsUploaded) {
  std::atomic<int> f2_puts{0};
  std::atomic<int> later_puts{0};
  FakeHttpServer s3([&](const vorn::testing::RecordedRequest& req) {
    FakeReply r;
    if (req.target.find("/f_2/") != std::string::npos) {
      ++f2_puts;
      r.status = 503;
    }
    if (req.target.find("/f_3/") != std::string::npos || req.target.find("/f_4/") != std::string::npos) ++later_puts;
    return r;
  });
  s3_endpoint_ = s3.endpoint();
  vorn::AppendFragMetaResponse refused;
  refused.set_status(vorn::FragRangeMismatch);
  fake_->push_answer(MetaMethod::kAppendDeltaFragMeta, FakeAnswer::response(refused));
  PacedClock clock;
  const uint64_t fails = counter(FragOperation::kSubmitFail);
  start(kShard, &clock);
  send(frag(1));
  send(frag(2));
  ASSERT_TRUE(eventually([&] { return logged("t_1/i_2/s_5 wait_and_submit stopped"); }));
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(local_path(2)); }))
      << "f_2's upload goes on retrying after the refusal";
  const int f2_tried = f2_puts.load();
  send(frag(3));
  send(frag(4));
  for (uint64_t id : {3, 4}) {
    ASSERT_TRUE(eventually([&] {
      return logged("t_1/i_2/s_5 dropped a fragment that will not be registered, frag_path=" + local_path(id)) &&
             !std::filesystem::exists(local_path(id));
    })) << "f_" << id << " received after the refusal is still kept";
  }
  close_and_shutdown();
  EXPECT_THAT(shutdown_error_, HasSubstr("with status FragRangeMismatch, which no retry can change"));
  EXPECT_EQ(f2_puts.load(), f2_tried) << "f_2 was tried again after its upload stopped";
  EXPECT_EQ(later_puts.load(), 0) << "a fragment received after the refusal reached the store";
  EXPECT_EQ(counter(FragOperation::kSubmitFail), fails + 1);
  EXPECT_TRUE(eventually([&] { return pool_.use_count() == 1; })) << "an upload task runs on past the shutdown";
  EXPECT_EQ(lines_starting("t_1/i_2/s_5 upload success").size(), 1u);
  EXPECT_EQ(deltas().size(), 1u);
}

// A fragment stopped before its finalize began (an import's, or one whose
// upload task was aborted at its first step) still holds its engine writer:
// abandoning it drops that writer before the folder, so the folder stays
// gone once the fragment itself is freed.
TEST_F(FragUploaderTest, AbandoningAnOpenFragmentDropsItsWriterBeforeItsFolder) {
  UploadQueue queue;
  auto task = std::make_shared<FragUploadTask>(frag(1));
  {
    auto q = queue.try_lock();
    ASSERT_TRUE(q.has_value());
    (*q)->push_back(task);
  }
  auto ended = rt_.run(abandon_unregistered(queue, *pool_, "t_1/i_2/s_5", ObjectCleanup{}));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, 1u);
  {
    auto f = task->frag->try_lock();
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE((*f)->is_open());
  }
  {
    auto q = queue.try_lock();
    ASSERT_TRUE(q.has_value());
    (*q)->clear();
  }
  task.reset();
  EXPECT_FALSE(std::filesystem::exists(local_path(1)));
  EXPECT_TRUE(lines_starting("t_1/i_2/s_5 stopped the upload").empty()) << "no upload was running";
}

TEST_F(FragUploaderTest, TryAgainThreeTimesThenSuccessRegistersOnce) {
  start_s3rver();
  vorn::AppendFragMetaResponse again;
  again.set_status(vorn::TryAgain);
  for (int i = 0; i < 3; ++i) fake_->push_answer(MetaMethod::kAppendDeltaFragMeta, FakeAnswer::response(again));
  ManualClock clock;
  start(kShard, &clock);
  send(frag(1));
  send(frag(2));
  close_and_shutdown();
  EXPECT_EQ(shutdown_error_, "");
  EXPECT_THAT(registered_paths(), ElementsAre(s3_path(1), s3_path(1), s3_path(1), s3_path(1), s3_path(2)));
  EXPECT_EQ(clock.sleeps(), secs({1, 2, 3}));
  EXPECT_EQ(lines_starting("t_1/i_2/s_5 submit success").size(), 2u);
}

TEST_F(FragUploaderTest, MetaServiceStoppedThenRestartedGetsEachFragmentOnce) {
  start_s3rver();
  PacedClock clock;
  const uint64_t fails = counter(FragOperation::kSubmitFail);
  fake_->stop();
  start(kShard, &clock);
  send(frag(1));
  send(frag(2));
  ASSERT_TRUE(eventually([&] { return counter(FragOperation::kSubmitFail) >= fails + 2; }));
  ASSERT_TRUE(fake_->restart().ok());
  ASSERT_TRUE(fake_->wait_for_requests(MetaMethod::kAppendDeltaFragMeta, 2, std::chrono::seconds(20)));
  close_and_shutdown();
  EXPECT_THAT(registered_paths(), ElementsAre(s3_path(1), s3_path(2)));
  const uint64_t n = lines_starting("retries=").size();
  EXPECT_EQ(counter(FragOperation::kSubmitFail), fails + n);
  EXPECT_EQ(clock.sleeps(), backoff_of(n));
  EXPECT_THAT(lines_starting("retries=1")[0], HasSubstr("Failed to append delta frag meta"));
}

TEST_F(FragUploaderTest, AnswerLostPastTheDeadlineIsResentIdenticallyAndOnlyThen) {
  start_s3rver();
  fake_->push_answer(MetaMethod::kAppendDeltaFragMeta, FakeAnswer::success().after(std::chrono::milliseconds(1500)));
  auto options = short_calls();
  options.call_timeout = std::chrono::milliseconds(400);
  ManualClock clock;
  start(kShard, &clock, {}, meta_client(*fake_, options));
  send(frag(1));
  ASSERT_TRUE(fake_->wait_for_requests(MetaMethod::kAppendDeltaFragMeta, 2, std::chrono::seconds(20)));
  ASSERT_TRUE(eventually([&] { return logged("t_1/i_2/s_5 submit success"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the late answer has come and gone
  close_and_shutdown();
  auto requests = fake_->requests(MetaMethod::kAppendDeltaFragMeta);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].bytes, requests[0].bytes);
  EXPECT_EQ(clock.sleeps(), secs({1}));
  EXPECT_EQ(lines_starting("t_1/i_2/s_5 submit success").size(), 1u);
}

TEST_F(FragUploaderTest, ReresolvedClientIsUsedAfterAFailedAttempt) {
  start_s3rver();
  fake_->set_default_answer(MetaMethod::kAppendDeltaFragMeta,
                            FakeAnswer::status(GrpcCode::kFailedPrecondition, "not leader"));
  auto leader = FakeMetaService::start();
  ASSERT_TRUE(leader.ok());
  std::atomic<int> asked{0};
  GrpcMetaClient fresh = meta_client(**leader);
  Uploader::Reresolve reresolve = [&asked, fresh]() -> boost::asio::awaitable<base::Result<GrpcMetaClient>> {
    ++asked;
    co_return fresh;
  };
  ManualClock clock;
  start(kShard, &clock, reresolve);
  send(frag(1));
  send(frag(2));
  close_and_shutdown();
  EXPECT_EQ(fake_->requests(MetaMethod::kAppendDeltaFragMeta).size(), 1u);
  auto at_leader = (*leader)->decoded_requests<vorn::AppendDeltaFragMetaRequest>(MetaMethod::kAppendDeltaFragMeta);
  ASSERT_EQ(at_leader.size(), 2u);
  EXPECT_EQ(at_leader[0].frag_metas(0).frag_path(), s3_path(1));
  EXPECT_EQ(at_leader[1].frag_metas(0).frag_path(), s3_path(2));
  EXPECT_EQ(asked.load(), 1);
}

// An upload that object storage refuses for good ends only an uploader made
// to fail on it (an import's): once the refusal has lasted (here from the
// first attempt: the ninth, 36 s after the first, is the first both 3
// attempts and 30 s in), with the store's answer in the shutdown's error,
// nothing registered and the folder gone. The same answer to a shard's
// uploader, a refusal that passes within the span, and answers that may
// pass (throttling, a server error) to either, are retried until the store
// takes the files.
TEST_F(FragUploaderTest, AnUploadRefusedForGoodEndsOnlyAnUploaderMadeToFailOnIt) {
  struct Case {
    const char* name;
    unsigned status;
    const char* code;
    StoreRefusal policy;
    bool ends;
  };
  const Case cases[] = {
      {"access denied, failing", 403, "AccessDenied", StoreRefusal::kFail, true},
      {"no such bucket, failing", 404, "NoSuchBucket", StoreRefusal::kFail, true},
      {"invalid bucket name, failing", 400, "InvalidBucketName", StoreRefusal::kFail, true},
      {"access denied, retrying", 403, "AccessDenied", StoreRefusal::kRetry, false},
      {"access denied for a moment, failing", 403, "AccessDenied", StoreRefusal::kFail, false},
      {"no such bucket for a moment, failing", 404, "NoSuchBucket", StoreRefusal::kFail, false},
      {"throttled, failing", 503, "SlowDown", StoreRefusal::kFail, false},
      {"server error, failing", 500, "InternalError", StoreRefusal::kFail, false},
      {"clock skew, failing", 403, "RequestTimeTooSkewed", StoreRefusal::kFail, false},
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three refusals, then the files are taken (never, for one that ends).
    std::atomic<int> refusals{3};
    std::atomic<int> meta_puts{0};
    FakeHttpServer s3([&](const vorn::testing::RecordedRequest& req) {
      FakeReply r;
      if (!is_meta_put(req)) return r;
      ++meta_puts;
      if (c.ends || refusals.fetch_sub(1) > 0) {
        r.status = c.status;
        r.body = std::make_shared<const std::string>(fmt::format("<Error><Code>{}</Code></Error>", c.code));
      }
      return r;
    });
    s3_endpoint_ = s3.endpoint();
    auto fake = FakeMetaService::start();
    ASSERT_TRUE(fake.ok());
    ManualClock clock;
    const uint64_t fails = counter(FragOperation::kUploadFail);
    std::optional<SubmitterEnd> why;
    const uint64_t f = ++id;
    Uploader up = uploader_of(frag(f), clock, **fake, [&why](SubmitterEnd w, const base::Error&) { why = w; },
                              c.policy);
    auto outcome = shutdown_outcome(std::move(up));
    ASSERT_TRUE(outcome) << "shutdown did not end";
    const size_t registered = (*fake)->requests(MetaMethod::kAppendDeltaFragMeta).size();
    if (c.ends) {
      EXPECT_THAT(*outcome, StartsWith(fmt::format("wait_and_submit stopped, shard_id=5: Upload refused for good: {} "
                                                   "answered 9 times over 36 s: Upload ", c.code)));
      EXPECT_THAT(*outcome, HasSubstr(fmt::format("{}S3 PUT bucket={} key={}/index/meta.json answered HTTP {}",
                                                  common::s3::kRefusedMark, kBucket, s3_path(f), c.status)));
      EXPECT_THAT(*outcome, HasSubstr(std::string("code=") + c.code));
      EXPECT_EQ(why, SubmitterEnd::kUploadRefused);
      EXPECT_EQ(meta_puts.load(), 9);
      EXPECT_EQ(clock.sleeps(), backoff_of(8));
      EXPECT_EQ(counter(FragOperation::kUploadFail), fails + 9);
      EXPECT_EQ(registered, 0u);
      EXPECT_TRUE(logged(fmt::format("Upload refused for good, not retried, frag_path={}, code={}, attempts=9, "
                                     "over=36s, err=Upload ", local_path(f), c.code)));
    } else {
      EXPECT_EQ(*outcome, "");
      EXPECT_FALSE(why);
      EXPECT_EQ(meta_puts.load(), 4);
      EXPECT_EQ(clock.sleeps(), secs({1, 2, 3}));
      EXPECT_EQ(counter(FragOperation::kUploadFail), fails + 3);
      EXPECT_EQ(registered, 1u);
    }
    EXPECT_FALSE(std::filesystem::exists(local_path(f)));
    EXPECT_TRUE(eventually([&] { return pool_.use_count() == 1; })) << "a task of the uploader still holds the pool";
  }
}

// Only the same refusal, lasting, ends an import's upload: at least 3
// attempts answered with the same code, spanning at least 30 s. A refusal
// with another code starts the count and the span again, and so does an
// answer that can pass; refusals far apart need three all the same.
// Attempt k comes 1 + 2 + ... + (k - 1) s after the first. The refusal is
// the meta file's, or that of a file far larger than the socket buffers
// that the store answers from its head and closes unread (the client sees
// a reset while writing). An attempt whose refused file has another file
// beside it that meets an answer that can pass is still refused: there the
// refused file is the walk's second and the one unavailable its first, whose
// failure, the first in the files' order, used to be the attempt's.
TEST_F(FragUploaderTest, OnlyTheSameRefusalLastingEndsAnImportsUpload) {
  struct Answer {
    unsigned status;
    const char* code;
  };
  const Answer denied{403, "AccessDenied"}, no_bucket{404, "NoSuchBucket"}, slow_down{503, "SlowDown"};
  const auto times = [](Answer a, size_t n) { return std::vector<Answer>(n, a); };
  const auto then = [](std::vector<Answer> a, const std::vector<Answer>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<Answer> changing;
  for (int i = 0; i < 12; ++i) changing.push_back(i % 2 ? no_bucket : denied);
  struct Case {
    const char* name;
    std::vector<Answer> script;  // the refused file's PUT, attempt by attempt; then the store takes it
    size_t ends_at;              // the attempt the upload ends at; 0: it is registered
    const char* code;
    int attempts;
    int over;
    bool large = false;  // the refused file is the fragment's largest, answered from its head
    // Attempts [first, last] (from 1) in which the walk's first file answers
    // 503, once the refused file of the same attempt (the walk's second, in
    // place of the meta file) is in.
    std::pair<size_t, size_t> other_unavailable = {0, 0};
  };
  const Case cases[] = {
      {"the same refusal from the first attempt", times(denied, 40), 9, "AccessDenied", 9, 36},
      {"another refusal starts again", then(times(denied, 4), times(no_bucket, 40)), 10, "NoSuchBucket", 6, 35},
      {"an answer that can pass starts again", then(then(times(denied, 4), {slow_down}), times(denied, 40)), 10,
       "AccessDenied", 5, 30},
      {"two refusals 31 s apart are not enough", then(times(slow_down, 30), times(denied, 40)), 33, "AccessDenied",
       3, 63},
      {"a refusal that passes within 30 s", times(denied, 8), 0, "", 0, 0},
      {"refusals that keep changing", changing, 0, "", 0, 0},
      {"the same refusal of a large file, heard before its body", times(no_bucket, 40), 9, "NoSuchBucket", 9, 36,
       true},
      {"the same refusal beside a file unavailable", times(denied, 40), 9, "AccessDenied", 9, 36, false, {4, 6}},
  };
  // Past what the kernel buffers for a connection on loopback (a few MiB).
  constexpr uint64_t kLargeFile = 8u << 20;
  const auto content_length = [](const vorn::testing::RecordedRequest& req) -> uint64_t {
    auto it = req.headers.find("content-length");
    return it == req.headers.end() ? 0 : std::stoull(it->second);
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t f = ++id;
    std::atomic<size_t> refused_puts{0}, other_puts{0};
    // The fragment's files in the walk's order, read once they are there
    // (at the first PUT). Both of its first two start at once.
    std::once_flag walked;
    std::vector<std::string> walk;
    const auto walk_file = [&](size_t i) -> std::optional<std::string> {
      std::call_once(walked, [&] {
        auto names = utils::s3::list_all_files_in_relative(local_path(f));
        if (names.ok()) walk = std::move(*names);
      });
      if (i >= walk.size()) return std::nullopt;
      return s3_path(f) + "/" + walk[i];
    };
    const bool beside = c.other_unavailable.first > 0;
    const auto is_put_of = [&](const vorn::testing::RecordedRequest& req, size_t i) {
      if (req.method != "PUT") return false;
      const std::optional<std::string> key = walk_file(i);
      return key && req.target.ends_with(*key);
    };
    const auto refused_file = [&](const vorn::testing::RecordedRequest& req) {
      if (c.large) return req.method == "PUT" && content_length(req) > kLargeFile;
      return beside ? is_put_of(req, 1) : is_meta_put(req);
    };
    // The script's answer to the refused file's next PUT; nullopt once the
    // store takes it.
    const auto scripted = [&]() -> std::optional<FakeReply> {
      const size_t n = ++refused_puts;
      if (n > c.script.size()) return std::nullopt;
      FakeReply r;
      r.status = c.script[n - 1].status;
      r.body = std::make_shared<const std::string>(fmt::format("<Error><Code>{}</Code></Error>", c.script[n - 1].code));
      return r;
    };
    FakeHttpServer s3(
        [&](const vorn::testing::RecordedRequest& req) {
          FakeReply r;
          if (beside && is_put_of(req, 0)) {
            const size_t n = ++other_puts;
            if (n >= c.other_unavailable.first && n <= c.other_unavailable.second) {
              // Held until the refused file of this attempt has been asked
              // for, so that the attempt meets both.
              EXPECT_TRUE(eventually([&] { return refused_puts.load() >= n; }));
              r.status = slow_down.status;
              r.body = std::make_shared<const std::string>("<Error><Code>SlowDown</Code></Error>");
            }
            return r;
          }
          if (c.large || !refused_file(req)) return r;
          return scripted().value_or(r);
        },
        /*keep_bodies=*/false, /*record_requests=*/false, /*threads=*/4);
    if (c.large) {
      s3.set_head_handler([&](const vorn::testing::RecordedRequest& req) -> std::optional<FakeReply> {
        if (!refused_file(req)) return std::nullopt;
        return scripted();
      });
    }
    s3_endpoint_ = s3.endpoint();
    auto fake = FakeMetaService::start();
    ASSERT_TRUE(fake.ok());
    ManualClock clock;
    std::optional<SubmitterEnd> why;
    FragWriter fragment = c.large ? wordy_frag(f, 50'000, 1'000'000'000) : frag(f);
    auto outcome = shutdown_outcome(uploader_of(std::move(fragment), clock, **fake,
                                                [&why](SubmitterEnd w, const base::Error&) { why = w; },
                                                StoreRefusal::kFail));
    ASSERT_TRUE(outcome) << "shutdown did not end";
    const size_t registered = (*fake)->requests(MetaMethod::kAppendDeltaFragMeta).size();
    if (c.ends_at > 0) {
      EXPECT_THAT(*outcome, StartsWith(fmt::format("wait_and_submit stopped, shard_id=5: Upload refused for good: {} "
                                                   "answered {} times over {} s: ", c.code, c.attempts, c.over)));
      EXPECT_EQ(why, SubmitterEnd::kUploadRefused);
      EXPECT_EQ(refused_puts.load(), c.ends_at);
      EXPECT_EQ(clock.sleeps(), backoff_of(c.ends_at - 1));
      EXPECT_EQ(registered, 0u);
    } else {
      EXPECT_EQ(*outcome, "");
      EXPECT_FALSE(why);
      EXPECT_EQ(refused_puts.load(), c.script.size() + 1);
      EXPECT_EQ(registered, 1u);
    }
    if (beside) {
      ASSERT_GE(walk.size(), 2u) << "the fragment has one file: none precedes the refused one";
      EXPECT_GE(other_puts.load(), c.other_unavailable.second);
    }
  }
}

// An import's upload that ends refused deletes what its attempts stored of
// the fragment (every file beside the refused one went up), so nothing
// unregistered stays in the bucket. A store that refuses the deletes as
// well gets a few of them, kRemovalTries each, and the upload still ends,
// naming what it left.
TEST_F(FragUploaderTest, AnUploadRefusedForGoodRemovesWhatItStored) {
  uint64_t id = 200;
  for (const bool deletes_refused : {false, true}) {
    SCOPED_TRACE(deletes_refused ? "deletes refused" : "deletes taken");
    std::mutex mu;
    std::set<std::string> keys, stored, deleted;
    size_t deletes = 0;
    FakeHttpServer s3(
        [&](const vorn::testing::RecordedRequest& req) {
          FakeReply r;
          std::lock_guard lock(mu);
          if (is_meta_put(req) || (req.method == "DELETE" && deletes_refused)) {
            r.status = 403;
            r.body = std::make_shared<const std::string>("<Error><Code>AccessDenied</Code></Error>");
          }
          if (req.method == "PUT") keys.insert(req.target);
          if (req.method == "DELETE") ++deletes;
          if (r.status != 200) return r;
          if (req.method == "PUT") stored.insert(req.target);
          if (req.method == "DELETE") {
            stored.erase(req.target);
            deleted.insert(req.target);
          }
          return r;
        },
        /*keep_bodies=*/false, /*record_requests=*/false, /*threads=*/4);
    s3_endpoint_ = s3.endpoint();
    auto fake = FakeMetaService::start();
    ASSERT_TRUE(fake.ok());
    ManualClock clock;
    const uint64_t f = ++id;
    auto outcome = shutdown_outcome(uploader_of(frag(f), clock, **fake, {}, StoreRefusal::kFail));
    ASSERT_TRUE(outcome) << "shutdown did not end";
    EXPECT_THAT(*outcome, StartsWith("wait_and_submit stopped, shard_id=5: Upload refused for good: AccessDenied "
                                     "answered 9 times over 36 s: "));
    std::lock_guard lock(mu);
    ASSERT_GE(keys.size(), 2u) << "a fragment of one file leaves nothing to remove";
    std::vector<Span> pauses = backoff_of(8);
    if (!deletes_refused) {
      EXPECT_TRUE(stored.empty()) << ::testing::PrintToString(stored);
      // Also the keys of files no attempt got to (each stops at its failure).
      EXPECT_TRUE(std::includes(deleted.begin(), deleted.end(), keys.begin(), keys.end()))
          << "a key the upload put is not deleted";
      EXPECT_EQ(deletes, deleted.size()) << "a key was deleted twice";
      EXPECT_TRUE(logged(fmt::format("t_1/i_2/s_5 removed the stored objects of a fragment refused for good, "
                                     "s3_frag_path={}, keys={}", s3_path(f), deleted.size())));
    } else {
      EXPECT_FALSE(stored.empty()) << "nothing was stored to remove";
      // At most one key per deleter is tried, each kRemovalTries times.
      EXPECT_EQ(deletes % utils::s3::kRemovalTries, 0u);
      EXPECT_GE(deletes, static_cast<size_t>(utils::s3::kRemovalTries));
      EXPECT_LE(deletes, 4u * utils::s3::kRemovalTries);
      const size_t tried = deletes / utils::s3::kRemovalTries;
      pauses.insert(pauses.end(), tried * (utils::s3::kRemovalTries - 1), utils::s3::kRemovalPause);
      const std::string left = fmt::format(" objects of a fragment refused for good, s3_frag_path={}, removed=0, "
                                           "left=[\"{}/", s3_path(f), s3_path(f));
      const std::string why = "S3 request refused: S3 DELETE bucket=bkt key=" + s3_path(f) + "/";
      EXPECT_THAT(lines_starting("t_1/i_2/s_5 could not remove "),
                  ElementsAre(::testing::AllOf(HasSubstr(left), HasSubstr(why))));
    }
    EXPECT_EQ(clock.sleeps(), pauses);
    EXPECT_FALSE(std::filesystem::exists(local_path(f)));
  }
}

// The submitter stops (f_2's registration refused for good) while behind it
// f_3's upload keeps failing after some of its files went up, and f_4 is
// uploaded and waits. A fragment keeps its objects only if a registration
// request named it: f_1 (registered) and f_2 (its request may have taken
// effect before the refusal). f_3's partial upload and f_4's whole one were
// never named to the meta service, so both go.
TEST_F(FragUploaderTest, AStoppedSubmitterRemovesWhatNoRegistrationRequestNamed) {
  start_s3rver();
  std::atomic<int> f3_puts{0};
  FakeHttpServer front(
      [&](const vorn::testing::RecordedRequest& req) {
        // Two of f_3's files go up, then the store fails every other one.
        if (req.method == "PUT" && req.target.find("/f_3/") != std::string::npos && ++f3_puts > 2) {
          FakeReply r;
          r.status = 503;
          return r;
        }
        return vorn::testing::forward(req, s3rver_->port());
      },
      /*keep_bodies=*/true, /*record_requests=*/false, /*threads=*/4);
  s3_endpoint_ = front.endpoint();
  // f_1 goes through; f_2 waits (TryAgain) until released, then is refused.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  fake_->set_responder(MetaMethod::kAppendDeltaFragMeta, [calls, release](const google::protobuf::Message&) {
    if (++*calls == 1) return FakeAnswer::success();
    vorn::AppendFragMetaResponse answer;
    answer.set_status(release->load() ? vorn::FragRangeMismatch : vorn::TryAgain);
    return FakeAnswer::response(answer);
  });
  PacedClock clock;
  start(kShard, &clock);
  for (uint64_t id = 1; id <= 4; ++id) send(frag(id));
  ASSERT_TRUE(eventually([&] {
    return logged("t_1/i_2/s_5 upload success, frag_path=" + local_path(4) + ",") &&
           logged("Retries=1, frag_path=" + local_path(3)) && lines_starting("t_1/i_2/s_5 submit success").size() == 1;
  })) << "not every fragment reached its state";
  struct Stop {
    uint64_t id;
    bool keeps;  // its objects outlive the stop
    std::vector<std::string> before;
  };
  std::vector<Stop> table = {{1, true, {}}, {2, true, {}}, {3, false, {}}, {4, false, {}}};
  for (Stop& row : table) row.before = objects_under(s3_path(row.id) + "/");
  ASSERT_EQ(table[2].before.size(), 2u) << "f_3 stored no part of itself";
  ASSERT_FALSE(table[0].before.empty());
  ASSERT_EQ(table[1].before.size(), table[3].before.size()) << "f_2 or f_4 was not stored whole";

  release->store(true);
  ASSERT_TRUE(eventually([&] { return logged("t_1/i_2/s_5 wait_and_submit stopped"); }));
  close_and_shutdown();
  EXPECT_THAT(shutdown_error_, HasSubstr("with status FragRangeMismatch, which no retry can change"));
  std::vector<::testing::Matcher<const std::string&>> removals;
  for (const Stop& row : table) {
    SCOPED_TRACE(row.id);
    if (row.keeps) {
      EXPECT_EQ(objects_under(s3_path(row.id) + "/"), row.before);
    } else {
      EXPECT_THAT(objects_under(s3_path(row.id) + "/"), ::testing::IsEmpty());
      removals.push_back(StartsWith("t_1/i_2/s_5 removed the stored objects of a fragment that will not be "
                                    "registered, s3_frag_path=" + s3_path(row.id) + ", keys="));
    }
  }
  EXPECT_THAT(lines_starting("t_1/i_2/s_5 removed the stored objects of a fragment that will not be registered"),
              ::testing::UnorderedElementsAreArray(removals));
  for (uint64_t id = 1; id <= 4; ++id) EXPECT_FALSE(std::filesystem::exists(local_path(id))) << id;
  EXPECT_TRUE(eventually([&] { return pool_.use_count() == 1; })) << "a task of the uploader still holds the pool";
}

// Ending fragments is bounded against a store that takes the deletes and
// never answers: each removal is cut off at what is left of the end's time,
// and once none is left the next fragment's objects are not tried; the
// folders go all the same and nothing of a removal runs on past the end.
TEST_F(FragUploaderTest, RemovalsOfAbandonedFragmentsEndWithinTheirTime) {
  FakeHttpServer s3(
      [](const vorn::testing::RecordedRequest& req) {
        FakeReply r;
        if (req.method == "DELETE") r.mode = FakeReply::Mode::kStallBeforeHead;
        return r;
      },
      /*keep_bodies=*/false, /*record_requests=*/false, /*threads=*/4);
  s3_endpoint_ = s3.endpoint();
  UploadQueue queue;
  for (uint64_t id : {1, 2}) {
    FragWriter f = frag(id);
    auto done = f.finalize();
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    auto task = std::make_shared<FragUploadTask>(std::move(f));
    task->stored.attempting(done->seg_ids);  // as an attempt that failed part-way leaves it
    auto q = queue.try_lock();
    ASSERT_TRUE(q.has_value());
    (*q)->push_back(std::move(task));
  }
  ManualClock clock;
  ObjectCleanup cleanup{s3_client(), kBucket, kPrefix, &clock, std::chrono::milliseconds(300)};
  auto ended = rt_.run(abandon_unregistered(queue, *pool_, "t_1/i_2/s_5", cleanup), std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value()) << "the end waited on the store";
  EXPECT_EQ(*ended, 2u);
  EXPECT_THAT(lines_starting("t_1/i_2/s_5 could not remove the stored objects of a fragment that will not be "
                             "registered"),
              ElementsAre(StartsWith("t_1/i_2/s_5 could not remove the stored objects of a fragment that will not be "
                                     "registered within 300 ms, some may be left, s3_frag_path=" + s3_path(1)),
                          StartsWith("t_1/i_2/s_5 could not remove the stored objects of a fragment that will not be "
                                     "registered, no time was left, frag_path=" + local_path(2))));
  for (uint64_t id : {1, 2}) EXPECT_FALSE(std::filesystem::exists(local_path(id))) << id;
  EXPECT_TRUE(clock.sleeps().empty()) << "a stalled delete was tried again";
}

// A finalize that fails stops the submitter like a refusal: nothing behind
// it can be registered, so the fragments received afterwards are dropped
// without an upload, their folders removed.
TEST_F(FragUploaderTest, FailedFinalizeStopsRegistrationAndTheUploadsAfterIt) {
  start_s3rver();
  start();
  send(frag(1));
  send(frag(2, /*is_base=*/true));  // a base fragment with an update: finalize refuses it
  ASSERT_TRUE(eventually([&] { return logged("t_1/i_2/s_5 wait_and_submit stopped"); }));
  send(frag(3));
  send(frag(4));
  for (uint64_t id : {3, 4}) {
    EXPECT_TRUE(eventually([&] {
      return logged("t_1/i_2/s_5 dropped a fragment that will not be registered, frag_path=" + local_path(id)) &&
             !std::filesystem::exists(local_path(id));
    })) << id;
  }
  close_and_shutdown();
  EXPECT_THAT(registered_paths(), ElementsAre(s3_path(1)));
  EXPECT_THAT(lines_starting("Upload failed, err="),
              ElementsAre("Upload failed, err=Base frag should not have deleted set, frag_path=" + local_path(2)));
  EXPECT_TRUE(lines_starting("Failed to send notify, err=").empty());
  for (uint64_t id : {3, 4}) EXPECT_TRUE(objects_under(s3_path(id) + "/").empty()) << id;
  EXPECT_EQ(lines_starting("t_1/i_2/s_5 upload success").size(), 1u);
  EXPECT_TRUE(logged("wait_and_submit finished: shard_id=5"));
  EXPECT_EQ(shutdown_error_, "wait_and_submit stopped, shard_id=5: Base frag should not have deleted set, frag_path=" +
                                 local_path(2));
}

// The submitter stops at a fragment whose finalize failed, while behind it
// wait one whose own finalize failed, one whose upload the store keeps
// refusing (its folder kept for the retries) and one uploaded and waiting
// for its registration. It lets go of all of them at once, not at the
// uploader's shutdown: their folders go, the failed front one's too, and no
// fragment stays held (each carries a stage-times record whose only other
// holder is the fragment itself). The stop names the finalize's failure.
TEST_F(FragUploaderTest, AStoppedSubmitterLetsGoOfEveryQueuedFragmentAtOnce) {
  FakeHttpServer s3([](const vorn::testing::RecordedRequest& req) {
    FakeReply r;
    if (req.target.find("/f_4/") != std::string::npos) r.status = 503;
    return r;
  });
  s3_endpoint_ = s3.endpoint();
  // f_1's registration is put off until everything behind it is queued.
  auto release = std::make_shared<std::atomic<bool>>(false);
  fake_->set_responder(MetaMethod::kAppendDeltaFragMeta, [release](const google::protobuf::Message&) {
    if (release->load()) return FakeAnswer::success();
    vorn::AppendFragMetaResponse again;
    again.set_status(vorn::TryAgain);
    return FakeAnswer::response(again);
  });
  PacedClock clock;
  std::optional<std::pair<SubmitterEnd, std::string>> stop;
  const uint64_t flush_fails = counter(FragOperation::kFlushFail);
  start(kShard, &clock, {}, std::nullopt,
        [&stop](SubmitterEnd why, const base::Error& e) { stop.emplace(why, e.to_string()); });
  std::vector<std::shared_ptr<utils::metrics::StageTimes>> held;
  for (auto [id, is_base] : {std::pair{1, false}, {2, true}, {3, true}, {4, false}, {5, false}}) {
    FragWriter f = frag(id, is_base);  // a base fragment with an update fails its finalize
    held.push_back(std::make_shared<utils::metrics::StageTimes>());
    f.time_stages(held.back());
    send(std::move(f));
  }
  ASSERT_TRUE(eventually([&] {
    return counter(FragOperation::kFlushFail) >= flush_fails + 2 && logged("Retries=0, frag_path=" + local_path(4)) &&
           logged("t_1/i_2/s_5 upload success, frag_path=" + local_path(5) + ",");
  })) << "not everything behind f_1 reached its state";
  for (uint64_t id : {2, 3, 4}) ASSERT_TRUE(std::filesystem::exists(local_path(id))) << id;

  release->store(true);
  ASSERT_TRUE(eventually([&] { return logged("t_1/i_2/s_5 wait_and_submit stopped"); }));
  auto let_go = [&] {
    for (uint64_t id = 1; id <= 5; ++id) {
      if (std::filesystem::exists(local_path(id))) return false;
    }
    return std::all_of(held.begin(), held.end(), [](const auto& h) { return h.use_count() == 1; });
  };
  EXPECT_TRUE(eventually(let_go)) << "the stopped uploader still holds a fragment or its folder";
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].use_count(), 1) << "f_" << i + 1 << " still held";

  close_and_shutdown();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->first, SubmitterEnd::kFinalizeFailed);
  EXPECT_EQ(stop->second, "Base frag should not have deleted set, frag_path=" + local_path(2));
  EXPECT_EQ(shutdown_error_, "wait_and_submit stopped, shard_id=5: " + stop->second);
  EXPECT_EQ(lines_starting("t_1/i_2/s_5 submit success").size(), 1u);
  EXPECT_TRUE(lines_starting("Failed to send notify, err=").empty());
}

using vorn::testing::set_immutable;

TEST_F(FragUploaderTest, FolderThatCannotBeRemovedIsLoggedAndStillRegistered) {
  start_s3rver();
  FragWriter f = frag(1);
  const std::string stuck = local_path(1) + "/stuck";
  vorn::testing::write_file(stuck, "x");
  if (!set_immutable(stuck, true)) GTEST_SKIP() << "no immutable flag here";
  start();
  send(std::move(f));
  close_and_shutdown();
  set_immutable(stuck, false);
  EXPECT_THAT(lines_starting("Remove "),
              ElementsAre("Remove " + local_path(1) + " failed, err=Operation not permitted (os error 1)"));
  EXPECT_THAT(registered_paths(), ElementsAre(s3_path(1)));
}

TEST_F(FragUploaderTest, ChannelClosedWithThreeUploadsRunningRegistersAllThenEnds) {
  FakeHttpServer s3(put_ok({"f_1", "f_2", "f_3"}, std::chrono::milliseconds(100)));
  s3_endpoint_ = s3.endpoint();
  start();
  send(frag(1));
  send(frag(2));
  send(frag(3));
  close_and_shutdown();
  EXPECT_THAT(registered_paths(), ElementsAre(s3_path(1), s3_path(2), s3_path(3)));
  EXPECT_EQ(shutdown_error_, "");
  // The receiver ends once the channel is drained, before the registrations
  // it started; the submitter ends after the last one.
  auto all = logs_.lines();
  auto at = [&](std::string_view prefix) {
    return std::find_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  ASSERT_NE(at("recv_and_upload finished: shard_id=5"), all.end());
  EXPECT_EQ(all.back(), "wait_and_submit finished: shard_id=5");
}

// After an outage every waiting fragment retries on its own, and the store
// is slow once back, so that their PUTs overlap: the pieces they hold stay
// within the client's budget however many send at once, and each fragment
// is still registered once, in arrival order.
TEST_F(FragUploaderTest, ManyFragmentsRetryingAtOnceHoldTheirBodiesWithinTheBudget) {
  constexpr size_t kPiece = 4 << 10, kBudget = 6 * kPiece;
  constexpr uint64_t kFrags = 24;
  std::atomic<bool> refusing{true};
  FakeHttpServer s3(
      [&](const vorn::testing::RecordedRequest& req) {
        FakeReply r;
        if (req.method == "PUT" && refusing.load()) r.status = 503;
        return r;
      },
      /*keep_bodies=*/false, /*record_requests=*/true, /*threads=*/4);
  s3_endpoint_ = s3.endpoint();
  upload_bodies_ = system::async::ByteBudget::create(kBudget);
  upload_piece_bytes_ = kPiece;
  common::s3::Payload::reset_peak_live_bytes();
  const size_t live_before = common::s3::Payload::live_bytes();
  PacedClock clock;
  const uint64_t fails = counter(FragOperation::kUploadFail);
  start(kShard, &clock);
  for (uint64_t id = 1; id <= kFrags; ++id) send(wordy_frag(id, 150));
  // Every fragment has met the outage a few times before the store is back.
  ASSERT_TRUE(eventually([&] { return counter(FragOperation::kUploadFail) >= fails + 3 * kFrags; },
                         std::chrono::seconds(120)));
  s3.set_body_read_rate(256u << 10);
  s3.reset_peak_bodies_in_flight();
  refusing = false;
  ASSERT_TRUE(fake_->wait_for_requests(MetaMethod::kAppendDeltaFragMeta, kFrags, std::chrono::seconds(120)));
  close_and_shutdown();
  EXPECT_EQ(shutdown_error_, "");
  std::vector<std::string> want;
  for (uint64_t id = 1; id <= kFrags; ++id) want.push_back(s3_path(id));
  EXPECT_THAT(registered_paths(), ElementsAreArray(want));
  // Counted by the buffers themselves, not by the budget's own books.
  EXPECT_LE(common::s3::Payload::peak_live_bytes() - live_before, kBudget)
      << s3.peak_bodies_in_flight() << " PUTs at once";
  EXPECT_EQ(upload_bodies_->held(), 0u);
}

#else  // VORN_UPLOADER_SLOW_RUN

uint64_t ms_after(const std::string& line, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(key + "=([0-9]+)ms"))) return 0;
  return std::stoull(m[1]);
}

TEST_F(FragUploaderTest, RealPausesShowInTheReportedTimes) {
  std::atomic<int> refusals{2};
  FakeHttpServer s3([&](const vorn::testing::RecordedRequest& req) {
    FakeReply r;
    if (is_meta_put(req) && refusals.fetch_sub(1) > 0) r.status = 503;
    return r;
  });
  s3_endpoint_ = s3.endpoint();
  fake_->push_answer(MetaMethod::kAppendDeltaFragMeta, FakeAnswer::status(GrpcCode::kUnavailable, "restarting"));
  const auto t0 = std::chrono::steady_clock::now();
  start();  // the process's steady clock
  send(frag(1));
  close_and_shutdown();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::seconds(1 + 2 + 1));
  auto uploads = lines_starting("t_1/i_2/s_5 upload success");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_GE(ms_after(uploads[0], "upload_elapsed"), 3000u);
  auto submits = lines_starting("t_1/i_2/s_5 submit success");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_GE(ms_after(submits[0], "elapsed"), 1000u);
  EXPECT_EQ(fake_->requests(MetaMethod::kAppendDeltaFragMeta).size(), 2u);
}

#endif  // VORN_UPLOADER_SLOW_RUN

}  // namespace
}  // namespace vorn::shard::writer
