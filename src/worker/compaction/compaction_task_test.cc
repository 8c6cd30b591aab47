// The compaction task end to end on 127.0.0.1: input fragments built by the
// fragment writer and uploaded to s3rver, the body run as the node starts it,
// and its report to the fake meta service.
#include "worker/compaction/compaction_task.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/base64.h"
#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/eventually.h"
#include "testing/runtime/test_runtime.h"
#include "testing/s3/forward.h"
#include "testing/s3/s3rver.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_common/s3/transfer.h"
#include "vorn_grpc/client/meta_service_client.h"
#include "vorn_shard/compactor/compact_frags.h"
#include "vorn_shard/compactor/compactor_test_util.h"
#include "vorn_shard/utils/s3/upload_frag.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_shard/utils/frag_id/fake_frag_id_generator.h"
#include "vorn_shard/utils/schema/test_columns.h"
#include "vorn_shard/writer/frag_writer.h"
#include "vorn_shard/writer/shard_writer.h"
#include "vorn_system/async/task.h"
#include "worker/worker_node_service.h"

namespace vorn::worker::compaction {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vorn::testing::FakeMetaService;
using vorn::testing::S3rver;
using OT = shard::writer::OperationType;

constexpr const char* kBucket = "frags";
constexpr uint64_t kBudget = 64'000'000;

struct Row {
  std::string handle;
  uint64_t version;
  OT op = OT::kInsert;
};

// A store in front of s3rver whose output PUTs after the first two get
// `later` instead (or, with kInputGets, every GET of an input fragment's
// object); everything else, the first two output PUTs included, goes
// through. Counts the output's PUTs and those stored, and the input GETs.
class OutputFront {
 public:
  enum class Held { kOutputPutsAfterTwo, kInputGets };
  OutputFront(int s3rver_port, vorn::testing::FakeReply later, Held held = Held::kOutputPutsAfterTwo)
      : server_(
            [this, s3rver_port, later, held](const vorn::testing::RecordedRequest& req) {
              if (held == Held::kInputGets && req.method == "GET" && req.target.starts_with(in_keys_)) {
                ++input_gets_;
                return later;
              }
              const bool out_put = req.method == "PUT" && req.target.starts_with(out_keys_);
              if (held == Held::kOutputPutsAfterTwo && out_put && ++puts_ > 2) return later;
              vorn::testing::FakeReply answer = vorn::testing::forward(req, s3rver_port);
              if (out_put && answer.status == 200) ++stored_;
              return answer;
            },
            /*keep_bodies=*/true, /*record_requests=*/false, /*threads=*/4) {}

  std::string endpoint() const { return server_.endpoint(); }
  int puts() const { return puts_.load(); }
  int stored() const { return stored_.load(); }
  int input_gets() const { return input_gets_.load(); }

 private:
  const std::string out_keys_ = std::string("/") + kBucket + "/out/";
  const std::string in_keys_ = std::string("/") + kBucket + "/in/";
  std::atomic<int> puts_{0};
  std::atomic<int> input_gets_{0};
  std::atomic<int> stored_{0};
  vorn::testing::FakeHttpServer server_;  // last: its handler reads the counts
};

bool any_line(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

class CompactionTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = system::async::BlockingPool::start(2, "compact-task-test");
    ASSERT_TRUE(pool.ok());
    pool_ = std::shared_ptr<system::async::BlockingPool>(std::move(*pool));
    auto s = S3rver::start((dir_.path() / "s3").string(), {kBucket});
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    s3rver_.emplace(std::move(*s));
    auto fake = FakeMetaService::start();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    fs::create_directories(data_dir());
    config_.s3.endpoint = s3rver_->endpoint();
    config_.s3.access_key = S3rver::kAccessKey;
    config_.s3.secret_key = S3rver::kSecretKey;
    config_.frag_writer.local_data_path = data_dir();
    config_.frag_writer.index_num_threads = 1;
    config_.frag_writer.index_mem_budget = system::readable::ReadableSize(kBudget);
    config_.server.grpc_address = "http://127.0.0.1:9";
    client_ = shard::utils::s3::new_s3_client(config_.s3);
    registry_ = std::make_shared<system::async::RwLock<RunningCompactionMap>>();
  }

  std::string data_dir() const { return (dir_.path() / "data").string(); }

  // A delta fragment of `rows` written by the fragment writer, uploaded
  // under "in/<name>". A step that fails fails the test and gives an empty
  // meta (never a dereferenced error: under load an upload can outlast its
  // bound, and the process must report that, not crash).
  vorn::FragMeta upload_input(const std::string& name, const std::vector<Row>& rows) {
    const std::string root = (dir_.path() / "src").string();
    const std::string path = root + "/" + name;
    auto meta = shard::compactor::testutil::test_meta();
    auto schema = *meta.build_index_schema();
    shard::writer::FragWriterBuilder b;
    b.local_data_path(root).frag_path(path).schema(schema).index_num_threads(1).index_mem_budget(kBudget)
        .is_base(false).cdc_s3_last_file("cdc/1.json");
    auto frag = b.build();
    if (!frag.ok()) {
      ADD_FAILURE() << frag.error().to_string();
      return {};
    }
    std::set<std::string> handles;
    for (const auto& r : rows) {
      shard::writer::RawDoc raw;
      raw.index_column_values = {{2, r.handle + "v" + std::to_string(r.version)}};
      raw.pk_column_values = {{1, "7"}};
      raw.op_type = r.op;
      auto doc = shard::writer::FulmexDoc::create(r.handle, r.version, raw, schema, meta.index_columns(),
                                                  meta.pk_columns());
      if (!doc.ok() || !frag->add_fulmex_doc(std::move(*doc)).ok()) {
        ADD_FAILURE() << "document " << r.handle << " not added";
        return {};
      }
      handles.insert(r.handle);
    }
    auto done = frag->finalize();
    if (!done.ok()) {
      ADD_FAILURE() << done.error().to_string();
      return {};
    }
    shard::utils::s3::HandleStat stat{handles.size(), shard::utils::handle::Handle(*handles.begin()),
                                      shard::utils::handle::Handle(*handles.begin()),
                                      shard::utils::handle::Handle(*handles.rbegin())};
    auto task = [](auto c, std::string root, std::string path, std::vector<fulmex::index::SegmentId> ids,
                   shard::utils::s3::HandleStat stat) -> boost::asio::awaitable<std::optional<base::Result<vorn::FragMeta>>> {
      std::string bucket = kBucket, prefix = "in";
      auto r = co_await shard::utils::s3::upload_frag(std::move(c), std::move(bucket), std::move(prefix),
                                                      std::move(root), std::move(path), std::move(ids), std::move(stat));
      co_return r;
    };
    auto r = rt_.run(task(client_, root, path, done->seg_ids, stat), std::chrono::seconds(60));
    if (!r || !*r || !(*r)->ok()) {
      ADD_FAILURE() << "uploading " << name << ": "
                    << (!r ? "no end within 60 s" : !*r ? "no outcome" : (*r)->error().to_string());
      return {};
    }
    return ***r;
  }

  vorn::CompactFragRequest request(std::vector<vorn::FragMeta> inputs, int compact_type = 0) {
    vorn::CompactFragRequest req;
    req.mutable_shard()->set_shard_id(7);
    req.mutable_shard()->set_start_key("a");
    req.mutable_shard()->set_end_key("x");
    req.mutable_shard()->set_seq(3);
    req.set_table_id(1);
    req.set_index_id(2);
    req.set_seq(3);
    req.set_timestamp(99);
    req.set_leader_term("term-1");
    req.set_worker("w1");
    req.set_compact_type(static_cast<vorn::CompactKind>(compact_type));
    req.mutable_upload_location()->set_bucket(kBucket);
    req.mutable_upload_location()->set_prefix("out");
    for (auto& f : inputs) *req.add_input_frags() = std::move(f);
    return req;
  }

  // Inserts the entry as the handler does and starts the body as a task.
  // On `ex` when given, else on the runtime.
  std::optional<system::async::JoinHandle<bool>> start_task(const vorn::CompactFragRequest& req,
                                                            CompactionTaskBody body = make_compaction_task_body(),
                                                            std::string output = "f_100",
                                                            boost::asio::any_io_executor ex = {}) {
    auto key = meta::writer::CompactionStateKey::from(req);
    auto c = vorn::grpc::MetaServiceClient::connect("http://" + fake_->endpoint(), {});
    if (!key.ok() || !c.ok()) {
      ADD_FAILURE() << "no compaction key or meta client";
      return std::nullopt;
    }
    CompactionTaskInput input{req, config_, data_dir() + "/t_1/i_2/" + output,
                              shard::utils::GrpcMetaClient(std::move(*c)), registry_, NodeRuntime{rt_.executor(), pool_}};
    auto task = [](SharedRunningCompactions reg, meta::writer::CompactionStateKey key, CompactionTaskBody body,
                   CompactionTaskInput input) -> boost::asio::awaitable<bool> {
      {
        auto w = co_await reg->write();
        (*w)[key] = RunningCompaction{input.request, true};
      }
      co_await body(std::move(input));
      co_return true;
    };
    return system::async::spawn(ex ? ex : rt_.executor(), task(registry_, *key, body, std::move(input)));
  }

  // Waits for the task's end at most `bound`: whether it ended, not cancelled.
  bool join(system::async::JoinHandle<bool>& task, std::chrono::seconds bound) {
    auto joined = [](system::async::JoinHandle<bool>& t) -> boost::asio::awaitable<bool> {
      co_return (co_await t.join()).ok();
    };
    std::optional<bool> ended = rt_.run(joined(task), bound);
    return ended && *ended;
  }

  // Runs the body to its end.
  void run(const vorn::CompactFragRequest& req) {
    std::optional<system::async::JoinHandle<bool>> task = start_task(req);
    ASSERT_TRUE(task);
    ASSERT_TRUE(join(*task, std::chrono::seconds(120)));
  }

  std::optional<RunningCompaction> entry(const vorn::CompactFragRequest& req) {
    auto task = [](SharedRunningCompactions reg, meta::writer::CompactionStateKey key)
        -> boost::asio::awaitable<std::optional<RunningCompaction>> {
      auto r = co_await reg->read();
      auto it = r->find(key);
      if (it == r->end()) co_return std::nullopt;
      co_return it->second;
    };
    auto r = rt_.run(task(registry_, *meta::writer::CompactionStateKey::from(req)));
    return r ? *r : std::nullopt;
  }

  std::vector<std::string> keys_under(const std::string& prefix) {
    auto task = [](auto c, std::string prefix) -> boost::asio::awaitable<std::vector<std::string>> {
      common::s3::ListObjectsV2Request lr;
      lr.bucket = kBucket;
      lr.prefix = std::move(prefix);
      auto page = co_await c->list_objects_v2(std::move(lr));
      std::vector<std::string> out;
      if (page.ok()) {
        for (const auto& o : page->contents) out.push_back(o.key);
      }
      co_return out;
    };
    auto r = rt_.run(task(client_, prefix));
    return r ? *r : std::vector<std::string>{};
  }

  // Nothing but the empty parents of fragment folders (shared by the
  // node's fragments, so they stay).
  bool data_dir_empty() const {
    for (const auto& e : fs::recursive_directory_iterator(data_dir())) {
      if (!e.is_directory()) {
        ADD_FAILURE() << "left: " << e.path();
        return false;
      }
      if (fs::path(e.path()).filename().string().size() == 36) {
        ADD_FAILURE() << "working folder left: " << e.path();
        return false;
      }
    }
    return true;
  }

  std::vector<vorn::FinishCompactFragRequest> reports() const {
    return fake_->decoded_requests<vorn::FinishCompactFragRequest>(vorn::grpc::MetaMethod::kFinishCompactFragments);
  }

  vorn::testing::TempDir dir_{"vorn-compaction-task"};
  std::shared_ptr<system::async::BlockingPool> pool_;
  std::optional<S3rver> s3rver_;
  std::unique_ptr<FakeMetaService> fake_;
  shard::config::WorkerNodeConfig config_;
  std::shared_ptr<const common::s3::S3Client> client_;
  SharedRunningCompactions registry_;
  vorn::testing::LogCapture logs_;
  vorn::testing::TestRuntime rt_{2};
};

TEST_F(CompactionTaskTest, SecondVersionWinsInOneReportedSegmentAndNothingStaysOnDisk) {
  vorn::FragMeta f1 = upload_input("f1", {{"a", 1}, {"b", 1}, {"c", 1}});
  vorn::FragMeta f2 = upload_input("f2", {{"b", 2}, {"d", 2}, {"c", 2, OT::kDelete}});
  vorn::FragMeta far;
  far.set_frag_path("in/never");
  far.mutable_property()->set_min_handle("y");
  far.mutable_property()->set_max_handle("z");
  far.mutable_property()->set_size(5);
  far.mutable_property()->set_count(1);
  auto req = request({f1, f2, far});
  run(req);

  auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  const auto& report = sent.front();
  EXPECT_EQ(report.addr(), "http://127.0.0.1:9");
  EXPECT_EQ(report.shard().shard_id(), 7u);
  EXPECT_EQ(report.leader_term(), "term-1");
  EXPECT_EQ(report.timestamp(), 99u);
  ASSERT_EQ(report.input_frags_size(), 3);  // the skipped one too
  EXPECT_EQ(report.input_frags(2).frag_path(), "in/never");
  ASSERT_EQ(report.output_frags_size(), 1);
  const vorn::FragMeta& out = report.output_frags(0);
  EXPECT_THAT(out.frag_path(), StartsWith("out/t_1/i_2/f_100"));
  EXPECT_EQ(out.segs_size(), 1);
  EXPECT_TRUE(out.has_deleted_set());  // a delta compaction
  EXPECT_EQ(out.property().count(), 3u);  // a, b, d; c deleted by the later input
  EXPECT_EQ(out.property().min_handle(), "a");
  EXPECT_EQ(out.property().mid_handle(), "b");
  EXPECT_EQ(out.property().max_handle(), "d");

  // The stored output holds b's second version.
  const std::string back = (dir_.path() / "back").string();
  auto files = shard::utils::s3::decode_frag_meta(out);
  ASSERT_TRUE(files.ok());
  for (const auto& rel : *files) {
    fs::create_directories(fs::path(back + "/" + rel).parent_path());
    auto dl = [](auto c, std::string key, std::string local) -> boost::asio::awaitable<bool> {
      auto s = co_await common::s3::download_object(std::move(c), kBucket, std::move(key), std::move(local));
      co_return s.ok();
    };
    auto ok = rt_.run(dl(client_, out.frag_path() + "/" + rel, back + "/" + rel));
    ASSERT_TRUE(ok && *ok) << rel;
  }
  EXPECT_EQ(shard::compactor::testutil::alive_terms(back, 3), (std::set<std::string>{"av1", "bv2", "dv2"}));

  EXPECT_FALSE(entry(req));
  EXPECT_TRUE(data_dir_empty());
  auto lines = logs_.lines();
  EXPECT_TRUE(any_line(lines, "is not in the shard range HandleRange { start: 61, end: 78 }, skip it"));
  EXPECT_TRUE(any_line(lines, "compact_fragments: removed compaction="));
  EXPECT_TRUE(any_line(lines, "t_1/i_2/s_7 Compaction finished, output="));
}

TEST_F(CompactionTaskTest, RefusedRequestsWarnReportNothingAndLeaveNoEntryOrFolder) {
  vorn::FragMeta f1 = upload_input("f1", {{"b", 1}});
  vorn::FragMeta outside = f1;
  outside.mutable_property()->set_min_handle("y");
  outside.mutable_property()->set_max_handle("z");
  vorn::FragMeta traversal = f1;
  traversal.set_frag_path("../x");
  struct Case {
    vorn::CompactFragRequest req;
    std::string warn;
  };
  std::vector<Case> cases = {
      {request({outside}), "No frags in the shard range=CompactFragRequest {"},
      {request({f1, f1}, 3), "compact_type 3 is invalid"},
      {request({f1, traversal}), "Invalid frag_path \"../x\""},
  };
  for (auto& c : cases) {
    run(c.req);
    EXPECT_TRUE(any_line(logs_.lines(), "compact_fragments: worker err=" + c.warn)) << c.warn;
    EXPECT_FALSE(entry(c.req)) << c.warn;
    EXPECT_TRUE(data_dir_empty()) << c.warn;
  }
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(keys_under("out/").empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
}

TEST_F(CompactionTaskTest, FailedReportKeepsTheEntryWithItsAliveMarkCleared) {
  vorn::FinishCompactFragResponse refused;
  refused.set_status(vorn::ErrorCode::UnknownError);
  fake_->set_default_answer(vorn::grpc::MetaMethod::kFinishCompactFragments,
                            vorn::testing::FakeAnswer::response(refused));
  vorn::FragMeta f1 = upload_input("f1", {{"b", 1}});
  vorn::FragMeta f2 = upload_input("f2", {{"c", 1}});
  auto req = request({f1, f2}, 2);
  run(req);
  EXPECT_EQ(reports().size(), 1u);
  auto e = entry(req);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->alive);
  EXPECT_TRUE(any_line(logs_.lines(), "compact_fragments: send finish req err=Finish compact frag failed, status=1"));
  EXPECT_TRUE(any_line(logs_.lines(), "output frag left unregistered"));
  // The meta service may have taken the report whose answer failed: the
  // output it names stays.
  EXPECT_FALSE(keys_under("out/").empty());
  EXPECT_TRUE(data_dir_empty());
}

TEST_F(CompactionTaskTest, CorruptDownloadFailsBeforeAnythingIsUploaded) {
  vorn::FragMeta f1 = upload_input("f1", {{"b", 1}});
  vorn::FragMeta f2 = upload_input("f2", {{"c", 1}});
  // Flip one byte of a segment file of the second input.
  const std::string key = "in/f2/index/" + f2.segs(0).seg_id() + ".idx";
  auto flip = [](auto c, std::string key) -> boost::asio::awaitable<bool> {
    auto bytes = co_await c->get_object_bytes(kBucket, key);
    if (!bytes.ok() || bytes->empty()) co_return false;
    std::string b = *bytes;
    b[0] = static_cast<char>(b[0] ^ 0x5a);
    auto put = co_await c->put_object(kBucket, key, common::s3::Payload::copy_of(b));
    co_return put.ok();
  };
  auto flipped = rt_.run(flip(client_, key));
  ASSERT_TRUE(flipped && *flipped);
  auto req = request({f1, f2});
  run(req);
  EXPECT_TRUE(any_line(logs_.lines(), "compact_fragments: worker err=Downloaded object is corrupt: bucket=frags, key=" + key));
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(keys_under("out/").empty());
  EXPECT_FALSE(entry(req));
  EXPECT_TRUE(data_dir_empty());
}

// A store that takes two of the output's files and fails the others: the
// compaction fails and reports nothing, and nothing of its output stays in
// the bucket (nor on disk), while its inputs stay as they were.
TEST_F(CompactionTaskTest, UploadFailingPartWayLeavesNothingOfTheOutput) {
  vorn::FragMeta f1 = upload_input("f1", {{"b", 1}});
  vorn::FragMeta f2 = upload_input("f2", {{"c", 1}});
  const std::vector<std::string> inputs = keys_under("in/");
  vorn::testing::FakeReply unavailable;
  unavailable.status = 503;
  OutputFront front(s3rver_->port(), unavailable);
  config_.s3.endpoint = front.endpoint();
  auto req = request({f1, f2});
  run(req);
  config_.s3.endpoint = s3rver_->endpoint();
  ASSERT_EQ(front.stored(), 2) << "the output's upload did not stop part-way";
  EXPECT_TRUE(any_line(logs_.lines(), "compact_fragments: worker err="));
  EXPECT_THAT(keys_under("out/"), ::testing::IsEmpty());
  EXPECT_TRUE(any_line(logs_.lines(), "t_1/i_2/s_7 removed the stored objects of a compaction output whose upload "
                                      "failed, s3_frag_path=out/t_1/i_2/f_100, keys="));
  EXPECT_EQ(keys_under("in/"), inputs);
  EXPECT_TRUE(reports().empty());
  EXPECT_FALSE(entry(req));
  EXPECT_TRUE(data_dir_empty());
}

// Holds the first run of one named blocking step of a compaction at its
// start, on its pool thread, until let go (at the latest after its own
// bound, so that a failing test still ends).
class StepGate {
 public:
  explicit StepGate(std::string step) : step_(std::move(step)) {}

  shard::compactor::StepHook hook() {
    return [this](std::string_view step) {
      if (step != step_ || entered_.exchange(true)) return;
      gate_.wait_for(std::chrono::seconds(120));
    };
  }
  bool entered() const { return entered_.load(); }
  void let_go() {
    if (!released_.exchange(true)) release_.set_value();
  }

 private:
  const std::string step_;
  std::atomic<bool> entered_{false};
  std::atomic<bool> released_{false};
  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
};

// The real driver, with `hook` on its blocking steps.
CompactionDriver driver_with(shard::compactor::StepHook hook) {
  return [hook](const CompactionTaskInput& input)
             -> boost::asio::awaitable<base::Result<vorn::FinishCompactFragRequest>> {
    vorn::CompactFragRequest request = input.request;
    shard::config::WorkerNodeConfig config = input.config;
    std::string output_path = input.output_path;
    std::shared_ptr<system::async::BlockingPool> pool = input.runtime.blocking;
    co_return co_await shard::compactor::compact_frags(std::move(request), std::move(config), std::move(output_path),
                                                       std::move(pool), nullptr, hook);
  };
}

// A compaction aborted (as the node's stop aborts it) at each place an
// abort can land. Each ends within its bound, by its own end rather than
// torn down at the abort, with its folders and its entry gone. Before its
// output is stored whole nothing of the output stays in the bucket and
// nothing is reported; from then on the abort is not heard, and the output
// is stored and reported once. A blocking step under way at the abort (the
// download's verify, the merge) cannot be stopped: the task waits for it,
// and ends only after it, never with the step still writing into what the
// task owned.
TEST_F(CompactionTaskTest, AnAbortAtEachPointEndsTheTaskCleanlyAndNeverLeavesAStoredOutputUnreported) {
  enum class Hold { kTurn, kDownload, kStep, kUpload, kReport };
  struct Case {
    const char* name;
    Hold hold;
    const char* step;  // the blocking step held, for kStep
    bool reported;     // stored whole and reported, else nothing of it stays
    // Lines the row's end logs: "{0}" stands for the output's folder name,
    // "{1}" for its local path.
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"waiting for its turn", Hold::kTurn, "", false,
       {"compact_fragments: worker err=compaction stopped by an abort while it waited for its turn"}},
      // The request's abort comes back as its error value, not thrown.
      {"a download's request held before its answer's head", Hold::kDownload, "", false,
       {"compact_fragments: worker err=compaction stopped by an abort, output_path={1}"}},
      {"the download's verify step", Hold::kStep, "verify", false,
       {"An abort came during the compaction step verify: waiting for the step to end",
        "compact_fragments: worker err=compaction stopped by an abort, output_path={1}"}},
      {"the merge", Hold::kStep, "merge", false,
       {"An abort came during the compaction step merge: waiting for the step to end",
        "compact_fragments: worker err=compaction stopped by an abort, output_path={1}"}},
      {"the upload, two files stored and the third PUT held", Hold::kUpload, "", false,
       {"t_1/i_2/s_7 removed the stored objects of a compaction output whose upload was stopped, "
        "s3_frag_path=out/t_1/i_2/{0}, keys=",
        "compact_fragments: worker err=compaction stopped during its upload, output_path={1}"}},
      {"the folder removal after the upload", Hold::kStep, "remove folders", true, {}},
      {"the report", Hold::kReport, "", true, {}},
  };
  vorn::FragMeta f1 = upload_input("f1", {{"b", 1}});
  vorn::FragMeta f2 = upload_input("f2", {{"c", 1}});
  const std::vector<std::string> inputs = keys_under("in/");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string output = fmt::format("f_{}", 200 + i);
    const std::string out_path = data_dir() + "/t_1/i_2/" + output;
    const std::string out_prefix = "out/t_1/i_2/" + output + "/";
    vorn::CompactFragRequest req = request({f1, f2});
    req.set_seq(200 + i);
    const size_t reports_before = reports().size();

    StepGate gate(c.hold == Hold::kStep ? c.step : "");
    auto turns = std::make_shared<const TaskTurnsOwner>(1);
    std::optional<TaskTurns::Turn> taken;
    if (c.hold == Hold::kTurn) taken = turns->turns->try_take();
    std::optional<OutputFront> front;
    if (c.hold == Hold::kUpload || c.hold == Hold::kDownload) {
      vorn::testing::FakeReply held;
      held.mode = vorn::testing::FakeReply::Mode::kStallBeforeHead;
      front.emplace(s3rver_->port(), held,
                    c.hold == Hold::kUpload ? OutputFront::Held::kOutputPutsAfterTwo : OutputFront::Held::kInputGets);
      config_.s3.endpoint = front->endpoint();
    }
    if (c.hold == Hold::kReport) {
      fake_->set_default_answer(vorn::grpc::MetaMethod::kFinishCompactFragments,
                                vorn::testing::FakeAnswer::success().after(std::chrono::milliseconds(5000)));
    }
    std::optional<system::async::JoinHandle<bool>> task =
        start_task(req, make_compaction_task_body(turns, driver_with(gate.hook())), output);
    config_.s3.endpoint = s3rver_->endpoint();
    ASSERT_TRUE(task);

    bool reached = false;
    switch (c.hold) {
      case Hold::kTurn:
        reached = taken && vorn::testing::eventually([&] { return turns->turns->waiting() == 1; });
        break;
      case Hold::kDownload:
        reached = vorn::testing::eventually([&] { return front->input_gets() >= 1; });
        break;
      case Hold::kStep:
        reached = vorn::testing::eventually([&] { return gate.entered(); });
        break;
      case Hold::kUpload:
        reached = vorn::testing::eventually([&] { return front->stored() == 2 && front->puts() >= 3; });
        break;
      case Hold::kReport:
        reached = fake_->wait_for_requests(vorn::grpc::MetaMethod::kFinishCompactFragments, reports_before + 1,
                                           std::chrono::seconds(120));
        break;
    }
    task->abort();
    if (c.hold == Hold::kStep && !c.reported) {
      // The step is still held: the task must not end before it does.
      const std::string waiting = fmt::format("An abort came during the compaction step {}", c.step);
      EXPECT_TRUE(vorn::testing::eventually([&] { return any_line(logs_.lines(), waiting) || task->is_finished(); }));
      EXPECT_FALSE(task->is_finished()) << "the task ended while its blocking step still ran";
    }
    gate.let_go();
    const bool ended = join(*task, std::chrono::seconds(60));
    fake_->set_default_answer(vorn::grpc::MetaMethod::kFinishCompactFragments, vorn::testing::FakeAnswer::success());
    EXPECT_TRUE(reached) << "the compaction did not reach the point of the abort";
    EXPECT_TRUE(ended) << "the aborted compaction did not end in time, or was torn down before its cleanup";

    const auto lines = logs_.lines();
    for (const std::string& line : c.lines) {
      const std::string want = fmt::format(fmt::runtime(line), output, out_path);
      EXPECT_TRUE(any_line(lines, want)) << want;
    }
    size_t named = 0;
    const auto sent = reports();
    for (size_t r = reports_before; r < sent.size(); ++r) {
      for (const auto& out : sent[r].output_frags()) named += out.frag_path().starts_with("out/t_1/i_2/" + output) ? 1 : 0;
    }
    if (c.reported) {
      EXPECT_EQ(named, 1u) << "the stored output was not reported once";
      EXPECT_FALSE(keys_under(out_prefix).empty());
      EXPECT_TRUE(any_line(lines, "compact_fragments: removed compaction="));
    } else {
      EXPECT_EQ(named, 0u);
      EXPECT_THAT(keys_under(out_prefix), ::testing::IsEmpty());
    }
    EXPECT_FALSE(entry(req));
    EXPECT_TRUE(data_dir_empty());
    if (c.hold == Hold::kTurn) {
      EXPECT_EQ(turns->turns->held(), 1u) << "the aborted waiter took a turn";
    }
  }
  EXPECT_EQ(keys_under("in/"), inputs);
  EXPECT_FALSE(any_line(logs_.lines(), "output frag left unregistered"));
  EXPECT_FALSE(any_line(logs_.lines(), "panicked"));
}

// A step whose await throws something other than an abort (the hook stands
// in for it) fails the compaction as an abort would: both its folders, there
// when it threw, are gone, and nothing of it is stored or reported. The same
// exception still reaches the task, which logs it as a panic and drops the
// entry. Both kinds of exception, since the driver told them apart.
TEST_F(CompactionTaskTest, AStepWhoseAwaitThrowsEndsTheCompactionWithBothFoldersGoneAndTheErrorLogged) {
  struct Case {
    const char* name;
    std::exception_ptr thrown;
    std::string what;
  };
  const boost::system::system_error reset(boost::asio::error::connection_reset);
  const std::vector<Case> cases = {
      {"a system error that is no abort", std::make_exception_ptr(reset), reset.what()},
      {"any other exception", std::make_exception_ptr(std::runtime_error("out of memory")), "out of memory"},
  };
  vorn::FragMeta f1 = upload_input("f1", {{"b", 1}});
  vorn::FragMeta f2 = upload_input("f2", {{"c", 1}});
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string output = fmt::format("f_{}", 400 + i);
    vorn::CompactFragRequest req = request({f1, f2});
    req.set_seq(400 + i);
    std::atomic<bool> both_there{false};
    auto hook = [&](std::string_view step) {
      if (step != "merge") return;
      bool working = false;
      for (const auto& e : fs::directory_iterator(data_dir())) working |= e.path().filename().string().size() == 36;
      both_there = working && fs::exists(data_dir() + "/t_1/i_2/" + output);
      std::rethrow_exception(c.thrown);
    };
    auto turns = std::make_shared<const TaskTurnsOwner>(1);
    std::optional<system::async::JoinHandle<bool>> task =
        start_task(req, make_compaction_task_body(turns, driver_with(hook)), output);
    ASSERT_TRUE(task);
    ASSERT_TRUE(join(*task, std::chrono::seconds(120)));
    EXPECT_TRUE(both_there) << "the merge began without both folders in place";
    EXPECT_TRUE(any_line(logs_.lines(), "compact_fragments: worker err=compaction panicked: " + c.what)) << c.what;
    EXPECT_THAT(keys_under("out/t_1/i_2/" + output + "/"), ::testing::IsEmpty());
    EXPECT_FALSE(entry(req));
    EXPECT_TRUE(data_dir_empty());
  }
  EXPECT_TRUE(reports().empty());
}

// An abort that lands as the turn is granted: the grant's wake is queued
// behind the abort's, so the abort finds the waiter granted and leaves it,
// and take() resumes with the turn. The task runs on a context the test
// steps by hand, which fixes that order. The compaction must not start,
// its entry must go, and the turn must come back.
TEST_F(CompactionTaskTest, AnAbortLandingAsTheTurnIsGrantedEndsTheTaskWithItsEntryGone) {
  boost::asio::io_context held;
  auto work = boost::asio::make_work_guard(held);
  // Runs what `held` has ready until `done`, at most 60 s.
  auto step_until = [&held](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until) held.run_one_for(std::chrono::milliseconds(10));
    return done();
  };
  auto turns = std::make_shared<const TaskTurnsOwner>(1);
  std::optional<TaskTurns::Turn> taken = turns->turns->try_take();
  ASSERT_TRUE(taken);
  std::atomic<bool> driver_ran{false};
  CompactionDriver driver = [&driver_ran](const CompactionTaskInput&)
      -> boost::asio::awaitable<base::Result<vorn::FinishCompactFragRequest>> {
    driver_ran = true;
    co_return base::Error(base::ErrorKind::kInternal, "the stand-in driver ran");
  };
  vorn::CompactFragRequest req = request({});
  std::optional<system::async::JoinHandle<bool>> task =
      start_task(req, make_compaction_task_body(turns, driver), "f_300", held.get_executor());
  ASSERT_TRUE(task);
  ASSERT_TRUE(step_until([&] { return turns->turns->waiting() == 1; })) << "the task did not wait for its turn";
  // Neither runs until the context is stepped again: the abort's emit is
  // queued first, then the grant's wake.
  task->abort();
  taken.reset();
  EXPECT_EQ(turns->turns->waiting(), 0u);
  ASSERT_TRUE(step_until([&] { return task->is_finished(); })) << "the task did not end";
  EXPECT_FALSE(driver_ran) << "the compaction started after its abort";
  EXPECT_FALSE(entry(req)) << "the entry of the aborted compaction stayed";
  EXPECT_TRUE(any_line(logs_.lines(), "compact_fragments: worker err=compaction stopped by an abort while it waited "
                                      "for its turn"));
  EXPECT_EQ(turns->turns->held(), 0u) << "the aborted task kept its turn";
}

// A burst of compactions beside a shard on one pool of twice as many threads
// as compactions have turns. Each compaction's one blocking step holds its
// pool thread until the test lets go (a stand-in driver: what matters is the
// pool thread held, as by a long merge); the shard is the real pipeline over
// s3rver, registering with the fake meta service.
class CompactionTurnsTest : public CompactionTaskTest {
 protected:
  static constexpr size_t kPoolThreads = 2 * kCompactionTurns;
  static constexpr int kCompactions = 40;
  static constexpr int kObjects = 4, kRowsPerObject = 250;

  void SetUp() override {
    CompactionTaskTest::SetUp();
    auto pool = system::async::BlockingPool::start(kPoolThreads, "turns-test");
    ASSERT_TRUE(pool.ok());
    pool_ = std::shared_ptr<system::async::BlockingPool>(std::move(*pool));
  }

  // Held steps end at the latest after their own bound, so a failed test
  // still ends; the pool waits for running jobs when it goes.
  void TearDown() override { let_go(); }

  void let_go() {
    if (released_) return;
    released_ = true;
    release_.set_value();
  }

  class FixedLeader final : public LeaderLookup {
   public:
    explicit FixedLeader(std::string a) : a_(std::move(a)) {}
    boost::asio::awaitable<base::Result<std::string>> get_leader_address() override { co_return a_; }

   private:
    std::string a_;
  };

  // A node core as the entry builds it, with the compaction turns of
  // `turns` and the holding driver.
  std::shared_ptr<WorkerNodeServiceCore> start_core(std::shared_ptr<const TaskTurnsOwner> turns) {
    CoreOptions options;
    options.runtime = NodeRuntime{rt_.executor(), pool_, &system::async::steady_clock()};
    options.bodies.compaction = make_compaction_task_body(std::move(turns), holding_driver());
    options.connect = [](std::string url) -> boost::asio::awaitable<base::Result<vorn::grpc::MetaServiceClient>> {
      co_return vorn::grpc::MetaServiceClient::connect(url, {});
    };
    return std::make_shared<WorkerNodeServiceCore>(config_.server, std::make_unique<FixedLeader>(fake_->endpoint()),
                                                   std::move(options));
  }

  // `n` compactions through the CompactFragments handler's path, each with a
  // register key of its own.
  void start_compactions(WorkerNodeServiceCore& core, int n) {
    for (int i = 0; i < n; ++i) {
      vorn::CompactFragRequest req = request({});
      req.set_seq(static_cast<uint64_t>(100 + i));
      auto started = rt_.run(core.compact_fragments(std::move(req), config_, data_dir() + "/out"));
      ASSERT_TRUE(started && started->ok()) << i;
    }
  }

  struct Held {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
  };

  CompactionDriver holding_driver() {
    return [held = held_, gate = gate_](const CompactionTaskInput& input)
               -> boost::asio::awaitable<base::Result<vorn::FinishCompactFragRequest>> {
      auto step = [held, gate] {
        const int now = held->running.fetch_add(1) + 1;
        int most = held->most.load();
        while (now > most && !held->most.compare_exchange_weak(most, now)) {
        }
        gate.wait_for(std::chrono::seconds(300));
        held->running.fetch_sub(1);
        held->done.fetch_add(1);
      };
      auto joined = co_await input.runtime.blocking->run(std::move(step));
      if (!joined.ok()) co_return base::Error(base::ErrorKind::kInternal, joined.error().to_string());
      vorn::FinishCompactFragRequest report;
      *report.mutable_shard() = input.request.shard();
      report.set_seq(input.request.seq());
      co_return report;
    };
  }

  // Change-log objects under "cdc/p/" of kBucket, each of kRowsPerObject
  // fresh rows.
  void put_change_log() {
    uint64_t id = 0;
    for (int o = 1; o <= kObjects; ++o) {
      std::string body;
      for (int r = 0; r < kRowsPerObject; ++r) {
        ++id;
        body += fmt::format(
            R"({{"id":1,"database":"d","table":"t","type":"INSERT","data":[{{"id":"{}","body":"row {} of {}"}}],)"
            R"("_zedo":{{"rowkey":"{}","commitTs":{}}}}})",
            id, r, o, codec::base64_encode(fmt::format("h{:08}", id)), 1000 + id);
        body += '\n';
      }
      auto put = [](auto c, std::string key, std::string body) -> boost::asio::awaitable<bool> {
        auto st = co_await c->put_object(kBucket, std::move(key), common::s3::Payload::copy_of(body));
        co_return st.ok();
      };
      auto ok = rt_.run(put(client_, fmt::format("cdc/p/CDC{:020}.json", o), std::move(body)));
      ASSERT_TRUE(ok && *ok) << o;
    }
  }

  // Runs one oneshot shard over the change log until its shutdown has
  // registered everything; false when it failed or did not end in time.
  bool run_shard() {
    namespace tc = shard::utils::schema::test_columns;
    auto named = [](vorn::ColumnInfo c, std::string name) {
      c.set_column_name(std::move(name));
      return c;
    };
    shard::utils::schema::IndexMeta index_meta({named(tc::col(2, tc::kVarchar), "body")},
                                              {named(tc::col(1, tc::kLongLong, 0, true), "id")});
    shard::utils::ShardMeta m;
    m.table_id = 1;
    m.index_id = 2;
    m.shard_id = 11;
    m.start_key = "\x01";
    m.end_key = "\xff";
    m.shard_writer = "127.0.0.1:1";
    m.cdc_s3_bucket = kBucket;
    m.cdc_s3_prefix = "cdc/p/";
    m.cdc_s3_flush_interval = system::readable::ReadableDuration::from_millis(100);
    m.s3_frag_upload_bucket = kBucket;
    m.s3_frag_upload_prefix = "up";
    shard::config::FragWriterConfig c = config_.frag_writer;
    c.local_data_path = (dir_.path() / "shard").string();
    // A cut every few hundred rows: the shard finalizes several fragments.
    c.index_flush_size_limit = system::readable::ReadableSize(16 << 10);
    c.index_flush_interval = system::readable::ReadableDuration::from_secs(3600);
    auto paths = std::make_shared<const shard::utils::frag_id::FragPathGenerator>(
        c.local_data_path, std::make_unique<shard::utils::frag_id::FakeFragIDGenerator>(1));
    auto mc = vorn::grpc::MetaServiceClient::connect("http://" + fake_->endpoint(), {});
    if (!mc.ok()) return false;
    auto task = [](shard::writer::ShardRuntime srt, shard::utils::GrpcMetaClient mc, shard::config::FragWriterConfig c,
                   shard::utils::ShardMeta m, shard::utils::schema::IndexMeta im,
                   std::shared_ptr<const common::s3::S3Client> s3,
                   std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> p) -> boost::asio::awaitable<bool> {
      auto w = co_await shard::writer::ShardWriter::create(std::move(srt), std::move(mc), std::move(c), m, im,
                                                           std::move(s3), std::move(p), true);
      if (!w.ok()) co_return false;
      co_await std::move(*w).shutdown();
      co_return true;
    };
    shard::writer::ShardRuntime srt{rt_.executor(), pool_, &system::async::steady_clock()};
    auto ok = rt_.run(task(srt, shard::utils::GrpcMetaClient(std::move(*mc)), c, m, index_meta, client_,
                           std::move(paths)),
                      std::chrono::seconds(180));
    return ok && *ok;
  }

  size_t registered(const SharedRunningCompactions& reg) {
    auto task = [](SharedRunningCompactions reg) -> boost::asio::awaitable<size_t> {
      auto r = co_await reg->read();
      co_return r->size();
    };
    auto n = rt_.run(task(reg));
    return n ? *n : 0;
  }

  std::shared_ptr<Held> held_ = std::make_shared<Held>();
  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
  bool released_ = false;
};

using vorn::testing::eventually;

// Forty compactions started through the node core while their blocking
// steps are held: only their turns' worth hold pool threads, the rest wait,
// and the shard beside them decodes, cuts, finalizes and registers every
// row. Let go, every compaction runs, reports and leaves the register.
TEST_F(CompactionTurnsTest, HeldCompactionsLeaveTheShardItsThreadsAndAllFinishOnceLetGo) {
  put_change_log();
  auto turns = std::make_shared<const TaskTurnsOwner>(kCompactionTurns);
  auto core = start_core(turns);
  start_compactions(*core, kCompactions);
  ASSERT_TRUE(eventually([&] { return held_->running.load() == static_cast<int>(kCompactionTurns); }));
  EXPECT_TRUE(eventually([&] { return turns->turns->waiting() == kCompactions - kCompactionTurns; }));

  ASSERT_TRUE(run_shard());
  uint64_t rows = 0, frags = 0;
  for (const auto& r :
       fake_->decoded_requests<vorn::AppendDeltaFragMetaRequest>(vorn::grpc::MetaMethod::kAppendDeltaFragMeta)) {
    for (const auto& f : r.frag_metas()) {
      rows += f.property().count();
      ++frags;
    }
  }
  EXPECT_EQ(rows, static_cast<uint64_t>(kObjects * kRowsPerObject));
  EXPECT_GT(frags, 2u) << "the shard cut fewer fragments than the test means to finalize";
  EXPECT_EQ(held_->running.load(), static_cast<int>(kCompactionTurns));  // still held throughout
  EXPECT_EQ(held_->done.load(), 0);
  EXPECT_EQ(registered(core->running_compactions), static_cast<size_t>(kCompactions));

  let_go();
  ASSERT_TRUE(fake_->wait_for_requests(vorn::grpc::MetaMethod::kFinishCompactFragments, kCompactions,
                                       std::chrono::seconds(120)));
  EXPECT_EQ(held_->done.load(), kCompactions);
  EXPECT_EQ(held_->most.load(), static_cast<int>(kCompactionTurns));
  EXPECT_TRUE(eventually([&] { return registered(core->running_compactions) == 0; }));
  // The turn goes back when the task's frame ends, just after its entry.
  EXPECT_TRUE(eventually([&] { return turns->turns->held() == 0; }));
}

// The core, and with it the body, goes (the node stops) while compactions
// wait for their turn: they end unstarted and leave the register; the one
// in its turn runs on to its report once let go.
TEST_F(CompactionTurnsTest, CompactionsStillWaitingWhenTheBodyGoesEndUnstarted) {
  auto core = start_core(std::make_shared<const TaskTurnsOwner>(1));  // the core owns it alone
  start_compactions(*core, 3);
  ASSERT_TRUE(eventually([&] { return held_->running.load() == 1; }));
  SharedRunningCompactions reg = core->running_compactions;
  EXPECT_EQ(registered(reg), 3u);
  core.reset();
  EXPECT_TRUE(eventually([&] { return registered(reg) == 1; }));
  size_t unstarted = 0;
  for (const auto& l : logs_.lines()) {
    if (l.find("compact_fragments: not started, the node is stopping, req=") != std::string::npos) ++unstarted;
  }
  EXPECT_EQ(unstarted, 2u);
  let_go();
  EXPECT_TRUE(fake_->wait_for_requests(vorn::grpc::MetaMethod::kFinishCompactFragments, 1, std::chrono::seconds(120)));
  EXPECT_TRUE(eventually([&] { return registered(reg) == 0; }));
  EXPECT_EQ(held_->done.load(), 1);
  EXPECT_EQ(held_->most.load(), 1);
}

}  // namespace
}  // namespace vorn::worker::compaction
