// ImportWrite end to end through the handler: s3rver holds the import file
// and receives the fragment, the fake meta service registers it and takes
// the report; the uploaded fragment is opened and searched.

#include "worker/import/import_task.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fulmex/src/index/index.h"
#include "fulmex/src/query/term_query.h"
#include "fulmex/src/reader/segment_reader.h"
#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/import_file/import_file_builder.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/eventually.h"
#include "testing/runtime/fast_clock.h"
#include "testing/runtime/test_runtime.h"
#include "testing/s3/forward.h"
#include "testing/s3/s3rver.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_shard/utils/frag_id/fake_frag_id_generator.h"
#include "vorn_shard/utils/s3/upload_frag.h"
#include "vorn_system/prometheus/registry.h"
#include "worker/worker_grpc_service.h"

namespace vorn::worker::import {
namespace {

namespace tf = vorn::testing::import_file;
using ::testing::HasSubstr;
using vorn::grpc::MetaMethod;

constexpr int64_t kTable = 42, kIndex = 7;
const std::string kBucket = "imports";
const std::string kOtherBucket = "elsewhere";

class FixedLeader final : public LeaderLookup {
 public:
  explicit FixedLeader(std::string addr) : addr_(std::move(addr)) {}
  boost::asio::awaitable<base::Result<std::string>> get_leader_address() override { co_return addr_; }

 private:
  std::string addr_;
};

using vorn::testing::eventually;

// The body with the writer's seam set: a newer version of a row already in
// the fragment makes the base fragment's finalize refuse it.
boost::asio::awaitable<void> body_with_failing_finalize(ImportTaskInput input) {
  // A row whose winning event is a Delete puts its handle into the deleted
  // set, which a base fragment refuses at finalize: the failure comes after
  // the hand-over, inside the uploader.
  auto seam = [](shard::writer::FragWriter& frag) -> base::Status {
    auto doc = shard::writer::FulmexDoc{};
    doc.handle = "gone";
    doc.version = 7;
    doc.op_type = shard::writer::OperationType::kDelete;
    return frag.add_fulmex_doc(std::move(doc));
  };
  co_await run_import_task(std::move(input), seam);
}

class ImportTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s3 = vorn::testing::S3rver::start((dir_ / "s3").string(), {kBucket, kOtherBucket});
    ASSERT_TRUE(s3.ok()) << s3.error().to_string();
    s3rver_.emplace(std::move(*s3));
    auto fake = vorn::testing::FakeMetaService::start();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    auto pool = system::async::BlockingPool::start(2, "import-test");
    ASSERT_TRUE(pool.ok());
    pool_ = std::shared_ptr<system::async::BlockingPool>(std::move(*pool));
    config_.s3.endpoint = s3rver_->endpoint();
    config_.s3.region = "us-east-1";
    config_.s3.access_key = vorn::testing::S3rver::kAccessKey;
    config_.s3.secret_key = vorn::testing::S3rver::kSecretKey;
    config_.frag_writer.local_data_path = (dir_ / "data").string();
    config_.frag_writer.index_num_threads = 1;
    config_.frag_writer.index_mem_budget = shard::config::ReadableSize::mib(32);
    config_.server.grpc_address = "http://127.0.0.1:8510";
    paths_ = std::make_shared<shard::utils::frag_id::FragPathGenerator>(
        config_.frag_writer.local_data_path, std::make_unique<shard::utils::frag_id::FakeFragIDGenerator>(100));
  }

  // A failed case shows what the node logged: a wait that ran out says
  // little by itself on a busy machine.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& l : logs_.lines()) std::cerr << "LOG " << l.substr(0, 400) << "\n";
  }

  void start_service(ImportTaskBody body = make_import_task_body()) {
    CoreOptions options;
    options.runtime = NodeRuntime{rt_->executor(), pool_, clock_};
    options.bodies.import = std::move(body);
    options.connect = [](std::string url) -> boost::asio::awaitable<base::Result<vorn::grpc::MetaServiceClient>> {
      co_return vorn::grpc::MetaServiceClient::connect(url, {});
    };
    core_ = std::make_shared<WorkerNodeServiceCore>(config_.server, std::make_unique<FixedLeader>(fake_->endpoint()),
                                                    std::move(options));
    service_.emplace(make_dispatch(nullptr), config_, core_, paths_);
  }

  void put_file(const std::string& key, const std::string& bytes, const std::string& bucket = kBucket) {
    auto task = [](std::shared_ptr<const common::s3::S3Client> c, std::string b, std::string k,
                   std::string body) -> boost::asio::awaitable<std::string> {
      base::Status st = co_await c->put_object(std::move(b), std::move(k), common::s3::Payload::copy_of(body));
      co_return st.ok() ? "" : st.error().to_string();
    };
    auto r = rt_->run(task(s3_client(), bucket, key, bytes));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(*r, "");
  }

  std::shared_ptr<const common::s3::S3Client> s3_client() { return shard::utils::s3::new_s3_client(config_.s3); }

  // Sends ImportWrite for `key` and waits for the report and the entry's end.
  vorn::FinishImportPartitionBuildRequest import(const std::string& key, uint64_t task_id,
                                                 std::string frag_prefix = "s3://elsewhere/frags") {
    const size_t reports = fake_->requests(MetaMethod::kFinishImportPartitionBuild).size();
    EXPECT_EQ(send(key, task_id, std::move(frag_prefix)), std::optional<int>(0));
    EXPECT_TRUE(fake_->wait_for_requests(MetaMethod::kFinishImportPartitionBuild, reports + 1,
                                         std::chrono::seconds(60)));
    EXPECT_TRUE(eventually([&] { return registered_tasks() == 0; }));
    auto all = fake_->decoded_requests<vorn::FinishImportPartitionBuildRequest>(MetaMethod::kFinishImportPartitionBuild);
    return all.empty() ? vorn::FinishImportPartitionBuildRequest{} : all.back();
  }

  // Sends ImportWrite for `key`: the answer's status, nothing when it failed.
  std::optional<int> send(const std::string& key, uint64_t task_id, std::string frag_prefix = "s3://elsewhere/frags",
                          const std::string& bucket = kBucket) {
    vorn::ImportWriteRequest req;
    req.set_task_id(task_id);
    req.set_table_id(kTable);
    req.set_index_id(kIndex);
    req.set_file_location("s3://" + bucket + "/" + key);
    req.set_frag_prefix(std::move(frag_prefix));
    auto call = [](WorkerGrpcServiceImpl* s, vorn::ImportWriteRequest r) -> boost::asio::awaitable<int> {
      vorn::grpc::CallRequest<vorn::ImportWriteRequest> call_request{std::move(r), {}, "test"};
      auto answer = co_await s->import_write(std::move(call_request));
      co_return answer.is_response() ? static_cast<int>(answer.response().message.status()) : -1;
    };
    return rt_->run(call(&*service_, req));
  }

  size_t registered_tasks() {
    auto count = [](SharedImportTasks reg) -> boost::asio::awaitable<size_t> {
      auto guard = co_await reg->read();
      co_return guard->size();
    };
    return rt_->run(count(core_->import_tasks)).value_or(99);
  }

  // Runs the node's stop steps on a thread of their own. A stop that waits
  // on the retrying imports ends the process: a runtime thread is stuck,
  // and nothing could end the test otherwise.
  static void stop_or_exit(std::function<void()> steps) {
    std::packaged_task<void()> stop(std::move(steps));
    std::future<void> stopped = stop.get_future();
    std::thread stopper(std::move(stop));
    if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fputs("FAILED: the node's stop waited on the retrying imports\n", stderr);
      std::_Exit(1);
    }
    stopper.join();
  }

  // Captured log lines that begin with `head` and hold `part`.
  size_t count_lines(std::string_view head, std::string_view part = {}) const {
    size_t n = 0;
    for (const std::string& l : logs_.lines()) {
      if (l.starts_with(head) && l.find(part) != std::string::npos) ++n;
    }
    return n;
  }

  // Fragments whose upload failed in a way that may pass ("Retries=" lines),
  // by their "frag_path=" part, and how often each did.
  std::map<std::string, size_t> retried_uploads() const {
    std::map<std::string, size_t> by_frag;
    for (const std::string& l : logs_.lines()) {
      const size_t at = l.find("frag_path=");
      if (!l.starts_with("Retries=") || at == std::string::npos) continue;
      ++by_frag[l.substr(at, l.find(',', at) - at)];
    }
    return by_frag;
  }

  // The fragment folders ("f_" and the fragment id) under the data folder.
  std::vector<std::string> frag_folders() const {
    std::vector<std::string> found;
    std::error_code ec;
    auto it = std::filesystem::recursive_directory_iterator(dir_ / "data", ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory() && it->path().filename().string().starts_with("f_")) {
        found.push_back(it->path().string());
      }
    }
    return found;
  }

  std::vector<vorn::AppendBaseFragMetaRequest> bases() const {
    return fake_->decoded_requests<vorn::AppendBaseFragMetaRequest>(MetaMethod::kAppendBaseFragMeta);
  }

  std::vector<std::string> objects(const std::string& bucket, const std::string& prefix) {
    auto list = [](std::shared_ptr<const common::s3::S3Client> c, std::string b,
                   std::string p) -> boost::asio::awaitable<std::vector<std::string>> {
      auto r = co_await c->list_all_objects(std::move(b), std::move(p));
      std::vector<std::string> keys;
      if (r.ok()) for (auto& o : *r) keys.push_back(o.key);
      co_return keys;
    };
    return rt_->run(list(s3_client(), bucket, prefix)).value_or(std::vector<std::string>{});
  }

  // Downloads every object under `frag_path` and gives the local index folder.
  std::string download(const std::string& frag_path) {
    const std::filesystem::path local = dir_ / "downloaded";
    for (const std::string& key : objects(kBucket, frag_path + "/")) {
      auto get = [](std::shared_ptr<const common::s3::S3Client> c, std::string b,
                    std::string k) -> boost::asio::awaitable<std::string> {
        auto r = co_await c->get_object_bytes(std::move(b), std::move(k));
        co_return r.ok() ? *r : std::string();
      };
      const std::string bytes = rt_->run(get(s3_client(), kBucket, key)).value_or("");
      const std::filesystem::path file = local / key.substr(frag_path.size() + 1);
      std::filesystem::create_directories(file.parent_path());
      vorn::testing::write_file(file.string(), bytes);
    }
    return (local / "index").string();
  }

  // Alive documents of the downloaded fragment holding `word` in field `field`.
  static size_t count_term(const std::string& index_dir, uint32_t field, const std::string& word) {
    auto index = fulmex::index::Index::open_in_dir(index_dir);
    EXPECT_TRUE(index.ok()) << (index.ok() ? "" : index.error().to_string());
    if (!index.ok()) return 0;
    auto segments = index->searchable_segments();
    EXPECT_TRUE(segments.ok());
    fulmex::query::TermQuery q(fulmex::schema::Term::from_field_text(fulmex::schema::Field(field), word),
                               fulmex::schema::IndexRecordOption::kBasic);
    auto w = q.specialized_weight(fulmex::query::scoring_disabled(index->schema()));
    size_t n = 0;
    for (const auto& segment : *segments) {
      auto r = fulmex::reader::SegmentReader::open(segment);
      EXPECT_TRUE(r.ok());
      EXPECT_TRUE(w->for_each_no_score(*r, [&](std::span<const fulmex::query::DocId> docs) {
                      for (auto d : docs) n += r->is_deleted(d) ? 0 : 1;
                    }).ok());
    }
    return n;
  }

  static std::string file_of(const std::vector<std::pair<std::string, std::string>>& rows, uint8_t version = 1) {
    tf::ImportFileBuilder b;
    b.version(version).description(tf::table_json(tf::sample_table())).doc_version(5);
    int64_t id = 1;
    for (const auto& [body, title] : rows) {
      b.record(tf::record_key(kTable, tf::datum_int(id++)), tf::row_v2({{2, body}, {3, title}}));
    }
    return b.bytes();
  }

  vorn::testing::LogCapture logs_;
  vorn::testing::TempDir dir_{"vorn-import-task"};
  std::optional<vorn::testing::S3rver> s3rver_;
  std::unique_ptr<vorn::testing::FakeMetaService> fake_;
  std::shared_ptr<system::async::BlockingPool> pool_;
  shard::config::WorkerNodeConfig config_;
  std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> paths_;
  // The node's clock; a test of refusals that must last 30 s points it at
  // `fast_clock_`, whose 30 s pass in 0.3 s. Both outlive the runtime.
  vorn::testing::FastClock fast_clock_{100};
  system::async::Clock* clock_ = &system::async::steady_clock();
  // Optional so that a test can end it as the process ends its runtime.
  std::optional<vorn::testing::TestRuntime> rt_{std::in_place, 4};
  std::shared_ptr<WorkerNodeServiceCore> core_;
  std::optional<WorkerGrpcServiceImpl> service_;
};

TEST_F(ImportTaskTest, HeaderOnlyFileRegistersOneEmptyFragmentAndReportsSuccess) {
  start_service();
  put_file("empty.imp", file_of({}));
  auto report = import("empty.imp", 11);
  EXPECT_EQ(report.status(), vorn::Success);
  EXPECT_EQ(report.error_message(), "");
  EXPECT_EQ(report.frag_metas_size(), 0);
  EXPECT_EQ(report.task_id(), 11u);
  EXPECT_EQ(report.table_id(), kTable);
  EXPECT_EQ(report.index_id(), kIndex);
  ASSERT_EQ(bases().size(), 1u);
  EXPECT_EQ(bases()[0].frag_metas(0).property().count(), 0u);
  // The registration comes before the report.
  auto all = fake_->all_requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method, MetaMethod::kAppendBaseFragMeta);
  EXPECT_EQ(all[1].method, MetaMethod::kFinishImportPartitionBuild);
  EXPECT_THAT(logs_.lines(), ::testing::Contains("import_write: writer.write finished, task_id=11, err_msg=None"));
  EXPECT_THAT(logs_.lines(), ::testing::Contains("import_write: finish partition build success, task_id=11"));
  EXPECT_THAT(logs_.lines(), ::testing::Contains(HasSubstr("n_docs=0 frag_path=")));
}

TEST_F(ImportTaskTest, RowsAreIndexedIntoTheFileBucketUnderThePrefix) {
  start_service();
  put_file("dir/rows.imp", file_of({{"alpha", "one"}, {"alpha", "two"}, {"gamma", "two"}}));
  auto report = import("dir/rows.imp", 12, "s3://elsewhere/frags/out?region=x");
  EXPECT_EQ(report.status(), vorn::Success);
  ASSERT_EQ(bases().size(), 1u);
  const vorn::FragMeta meta = bases()[0].frag_metas(0);
  EXPECT_EQ(meta.frag_path(), fmt::format("frags/out/t_{}/i_{}/f_100", kTable, kIndex));
  EXPECT_EQ(meta.property().count(), 3u);
  EXPECT_TRUE(objects(kOtherBucket, "").empty());
  EXPECT_FALSE(objects(kBucket, meta.frag_path() + "/").empty());
  const std::string index_dir = download(meta.frag_path());
  // Fields: handle, handle_fast, version, then column_2 (body), column_3 (title).
  EXPECT_EQ(count_term(index_dir, 3, "alpha"), 2u);
  EXPECT_EQ(count_term(index_dir, 3, "gamma"), 1u);
  EXPECT_EQ(count_term(index_dir, 4, "two"), 2u);
  EXPECT_EQ(count_term(index_dir, 4, "alpha"), 0u);
  EXPECT_THAT(logs_.lines(), ::testing::Contains(HasSubstr("table_id=42, index_id=7 n_docs=3 frag_path=")));
}

TEST_F(ImportTaskTest, FailuresReportUnknownErrorWithTheTopMessageAndRegisterNothing) {
  start_service();
  put_file("v2.imp", file_of({{"a", "b"}}, /*version=*/2));
  std::string cut = file_of({{"alpha", "one"}, {"beta", "two"}});
  cut.resize(cut.size() - 3);
  put_file("cut.imp", cut);
  const std::pair<std::string, std::string> cases[] = {
      {"v2.imp", "Unknown format version: 2, expected: 1"},
      {"cut.imp", "early eof"},
      {"missing.imp", "Failed to get_object: bucket=imports, key=missing.imp"},
  };
  uint64_t task = 20;
  for (const auto& [key, want] : cases) {
    auto report = import(key, ++task);
    EXPECT_EQ(report.status(), vorn::UnknownError) << key;
    EXPECT_EQ(report.error_message(), want) << key;
    EXPECT_EQ(report.frag_metas_size(), 0) << key;
    EXPECT_THAT(logs_.lines(), ::testing::Contains(fmt::format(
                                   "import_write: writer.write finished, task_id={}, err_msg=Some(\"{}\")", task, want)));
    // The report comes after the writer's end, and so after the removal.
    EXPECT_THAT(frag_folders(), ::testing::IsEmpty()) << key;
  }
  EXPECT_TRUE(bases().empty());
}

// A fragment writer that fails after it made its folder (here the engine
// refuses the memory budget) leaves no folder behind.
TEST_F(ImportTaskTest, AFragmentWriterThatFailsToBuildLeavesNoFolder) {
  config_.frag_writer.index_mem_budget = shard::config::ReadableSize::mib(1);
  start_service();
  put_file("rows.imp", file_of({{"alpha", "one"}}));
  auto report = import("rows.imp", 25);
  EXPECT_EQ(report.status(), vorn::UnknownError);
  EXPECT_THAT(report.error_message(), HasSubstr("create_index_writer failed."));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / fmt::format("t_{}", kTable))) << "the build had begun";
  EXPECT_THAT(frag_folders(), ::testing::IsEmpty());
  EXPECT_TRUE(bases().empty());
}

// Failures once the fragment writer holds documents, before the hand-over:
// a row that does not decode, and a refusal right before the hand-over.
// Each takes the fragment's folder, with what the engine wrote, with it.
TEST_F(ImportTaskTest, FailuresOfAFragmentNotHandedOverLeaveNoFolder) {
  auto body = [](ImportTaskInput input) -> boost::asio::awaitable<void> {
    auto seam = [](shard::writer::FragWriter&) -> base::Status {
      return base::Error(base::ErrorKind::kInternal, "refused at the hand-over");
    };
    co_await run_import_task(std::move(input), seam);
  };
  start_service(body);
  put_file("rows.imp", file_of({{"alpha", "one"}, {"beta", "two"}}));
  tf::ImportFileBuilder bad;
  bad.description(tf::table_json(tf::sample_table())).doc_version(5);
  bad.record(tf::record_key(kTable, tf::datum_int(1)), tf::row_v2({{2, "alpha"}, {3, "one"}}));
  bad.record("x" + tf::record_key(kTable, tf::datum_int(2)).substr(1), tf::row_v2({{2, "beta"}, {3, "two"}}));
  put_file("bad_row.imp", bad.bytes());
  const std::pair<std::string, std::string> cases[] = {
      {"rows.imp", "refused at the hand-over"},
      {"bad_row.imp", "record or index key expected"},
  };
  uint64_t task = 26;
  for (const auto& [key, want] : cases) {
    auto report = import(key, ++task);
    EXPECT_EQ(report.status(), vorn::UnknownError) << key;
    EXPECT_THAT(report.error_message(), HasSubstr(want)) << key;
    EXPECT_THAT(frag_folders(), ::testing::IsEmpty()) << key;
  }
  EXPECT_TRUE(bases().empty());
}

TEST_F(ImportTaskTest, FinalizeFailureAfterTheHandOverIsReportedAsFailure) {
  start_service(body_with_failing_finalize);
  put_file("rows.imp", file_of({{"alpha", "one"}}));
  auto report = import("rows.imp", 31);
  EXPECT_EQ(report.status(), vorn::UnknownError);
  EXPECT_THAT(report.error_message(), HasSubstr("wait_and_submit stopped, shard_id=0: Base frag should not have "
                                                "deleted set"));
  EXPECT_TRUE(bases().empty());
  EXPECT_THAT(logs_.lines(), ::testing::Contains("wait_and_submit finished: shard_id=0"));
  EXPECT_THAT(frag_folders(), ::testing::IsEmpty());
}

// A registration the meta service refuses for good ends the uploader, and
// the import reports that failure instead of waiting on it for ever.
TEST_F(ImportTaskTest, RegistrationRefusedForGoodIsReportedAsFailure) {
  start_service();
  vorn::AppendFragMetaResponse refused;
  refused.set_status(vorn::IndexNotFound);
  fake_->push_answer(MetaMethod::kAppendBaseFragMeta, vorn::testing::FakeAnswer::response(refused));
  put_file("rows.imp", file_of({{"alpha", "one"}}));
  auto report = import("rows.imp", 35);
  EXPECT_EQ(report.status(), vorn::UnknownError);
  EXPECT_THAT(report.error_message(), HasSubstr("wait_and_submit stopped, shard_id=0: Failed to append base frag "
                                                "meta: the meta service refused the fragment with status "
                                                "IndexNotFound, which no retry can change, shard_id=0, frag_path="));
  EXPECT_EQ(bases().size(), 1u) << "one attempt, not retried";
  EXPECT_THAT(frag_folders(), ::testing::IsEmpty());
}

TEST_F(ImportTaskTest, ReportRefusedIsLoggedAndTheEntryStillGoes) {
  start_service();
  vorn::FinishImportResponse refused;
  refused.set_status(vorn::UnknownError);
  fake_->push_answer(MetaMethod::kFinishImportPartitionBuild, vorn::testing::FakeAnswer::response(refused));
  put_file("rows.imp", file_of({{"alpha", "one"}}));
  import("rows.imp", 41);
  EXPECT_EQ(bases().size(), 1u);
  EXPECT_THAT(logs_.lines(),
              ::testing::Contains(HasSubstr("import_write: finish partition build failed: err=Finish partition build "
                                            "failed, status=1.")));
}

TEST_F(ImportTaskTest, CredentialsOfTheFragmentPrefixAppearInNoLogLine) {
  start_service();
  put_file("rows.imp", file_of({{"alpha", "one"}}));
  auto report = import("rows.imp", 51,
                       "s3://elsewhere/frags?endpoint=http://127.0.0.1:1&access_key=AKIDSECRET7&secret_key=SKSECRET9");
  EXPECT_EQ(report.status(), vorn::Success);
  for (const std::string& line : logs_.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("AKIDSECRET7")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("SKSECRET9")));
  }
}

// Imports beyond their turns wait before they open their file, so only the
// turns' worth hold pool threads (here each holds one in the seam); once let
// go, every import runs and reports in turn.
TEST_F(ImportTaskTest, ImportsBeyondTheirTurnsWaitAndAllReportOnceLetGo) {
  struct Held {
    std::atomic<int> running{0}, most{0};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
  };
  auto held = std::make_shared<Held>();
  auto seam = [held](shard::writer::FragWriter&) -> base::Status {
    const int now = held->running.fetch_add(1) + 1;
    int most = held->most.load();
    while (now > most && !held->most.compare_exchange_weak(most, now)) {
    }
    held->gate.wait_for(std::chrono::seconds(300));  // ends a failed test too
    held->running.fetch_sub(1);
    return base::ok_status();
  };
  struct LetGo {
    explicit LetGo(std::shared_ptr<Held> h) : held(std::move(h)) {}
    LetGo(const LetGo&) = delete;
    ~LetGo() { held->release.set_value(); }
    std::shared_ptr<Held> held;
  };
  std::optional<LetGo> let_go(std::in_place, held);
  auto turns = std::make_shared<const TaskTurnsOwner>(1);
  start_service(make_import_task_body(turns, seam));
  const std::string keys[] = {"a.imp", "b.imp", "c.imp"};
  for (const auto& key : keys) put_file(key, file_of({{"alpha", key}}));
  uint64_t task = 60;
  for (const auto& key : keys) EXPECT_EQ(send(key, ++task), std::optional<int>(0)) << key;
  ASSERT_TRUE(eventually([&] { return held->running.load() == 1 && turns->turns->waiting() == 2; }));
  EXPECT_EQ(registered_tasks(), 3u);

  let_go.reset();
  ASSERT_TRUE(fake_->wait_for_requests(MetaMethod::kFinishImportPartitionBuild, 3, std::chrono::seconds(120)));
  for (const auto& r :
       fake_->decoded_requests<vorn::FinishImportPartitionBuildRequest>(MetaMethod::kFinishImportPartitionBuild)) {
    EXPECT_EQ(r.status(), vorn::Success) << r.task_id();
  }
  EXPECT_EQ(bases().size(), 3u);
  EXPECT_EQ(held->most.load(), 1);
  EXPECT_TRUE(eventually([&] { return registered_tasks() == 0; }));
  // The last turn goes back once the last fragment is finalized.
  EXPECT_TRUE(eventually([&] { return turns->turns->held() == 0; }));
}

// More imports than places while object storage refuses every fragment
// file (their key prefix is a file in its data folder, so no object fits
// under it) but still serves the import files: the places' worth build their
// fragments and retry their uploads, each with its folder and its writer,
// and the others wait holding nothing, saying so once. Once the store takes
// files again, every import is registered once with all its rows, and no
// folder is left.
TEST_F(ImportTaskTest, ImportsBeyondTheirPlacesWaitHoldingNothingWhileTheStoreRefusesUploads) {
  constexpr size_t kPlaces = 3, kImports = 6;
  const std::filesystem::path blocker = dir_ / "s3" / kBucket / "frags";
  vorn::testing::write_file(blocker.string(), "");
  auto places = std::make_shared<const TaskTurnsOwner>(kPlaces);
  start_service(make_import_task_body(std::make_shared<const TaskTurnsOwner>(kImportTurns), places));
  // Import i holds i rows, which tells the fragments apart at the end.
  for (size_t i = 1; i <= kImports; ++i) {
    std::vector<std::pair<std::string, std::string>> rows(i, {"alpha", "x"});
    put_file(fmt::format("{}.imp", i), file_of(rows));
  }
  for (size_t i = 1; i <= kImports; ++i) {
    ASSERT_EQ(send(fmt::format("{}.imp", i), 80 + i, "s3://elsewhere/frags"), std::optional<int>(0)) << i;
  }

  const auto waiting_lines = [&] {
    return count_lines(fmt::format("import_write: waiting for a place, places={}, task_id=", kPlaces));
  };
  const auto bounded = [&] {
    EXPECT_EQ(frag_folders().size(), kPlaces);
    EXPECT_EQ(count_lines("ImportWriter - open file="), kPlaces) << "imports that built a fragment writer";
    EXPECT_EQ(retried_uploads().size(), kPlaces);
    EXPECT_EQ(places->turns->held(), kPlaces);
    EXPECT_EQ(places->turns->waiting(), kImports - kPlaces);
    EXPECT_EQ(waiting_lines(), kImports - kPlaces);
  };
  // Every import either retries its upload or waits.
  ASSERT_TRUE(eventually([&] { return retried_uploads().size() + places->turns->waiting() >= kImports; }));
  bounded();
  // And so it stays while the uploads go on failing.
  ASSERT_TRUE(eventually([&] {
    const auto refused = retried_uploads();
    return std::all_of(refused.begin(), refused.end(), [](const auto& f) { return f.second >= 2; });
  }));
  bounded();
  EXPECT_EQ(fake_->requests(MetaMethod::kFinishImportPartitionBuild).size(), 0u);
  EXPECT_EQ(registered_tasks(), kImports);

  std::filesystem::remove(blocker);
  ASSERT_TRUE(fake_->wait_for_requests(MetaMethod::kFinishImportPartitionBuild, kImports, std::chrono::seconds(120)));
  std::set<uint64_t> reported;
  for (const auto& r :
       fake_->decoded_requests<vorn::FinishImportPartitionBuildRequest>(MetaMethod::kFinishImportPartitionBuild)) {
    EXPECT_EQ(r.status(), vorn::Success) << r.task_id() << ": " << r.error_message();
    reported.insert(r.task_id());
  }
  EXPECT_EQ(reported.size(), kImports);
  // One registration per import, each of a fragment with all its rows.
  ASSERT_EQ(bases().size(), kImports);
  std::multiset<size_t> rows_found;
  std::set<std::string> paths;
  for (const auto& base : bases()) {
    const std::string path = base.frag_metas(0).frag_path();
    paths.insert(path);
    std::filesystem::remove_all(dir_ / "downloaded");
    rows_found.insert(count_term(download(path), 3, "alpha"));
  }
  EXPECT_EQ(paths.size(), kImports);
  EXPECT_EQ(rows_found, (std::multiset<size_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_THAT(frag_folders(), ::testing::IsEmpty());
  EXPECT_EQ(waiting_lines(), kImports - kPlaces) << "each waiting import says so once";
  EXPECT_TRUE(eventually([&] { return registered_tasks() == 0 && places->turns->held() == 0; }));
}

// The places gauge as the metrics route would encode it; -1 when absent.
double places_held_exposed() {
  for (const auto& family : system::prometheus::default_registry().gather()) {
    if (family.name == kImportPlacesHeldName && family.metrics.size() == 1) return family.metrics[0].value;
  }
  return -1;
}

// The node's places (kImportPlaces, counted by the gauge), every one held
// by an import whose store first refuses its fragment's files in a way that
// may pass (their key prefix is a file in the bucket's data folder), then
// for good: the bucket is gone. Once that refusal has lasted (on the fast
// clock), each of them reports failure with the store's answer, its folder
// removed and its place given back; the import that waited for a place
// meanwhile, from a bucket the store still has, runs and reports success.
TEST_F(ImportTaskTest, ImportsTheStoreRefusesForGoodReportFailureAndGiveTheirPlacesToTheNext) {
  clock_ = &fast_clock_;
  const std::string doomed = "doomed";
  // The server keeps a bucket as a folder of its data folder, here reached
  // through a link. Turned in one step into a link to nothing (below a
  // folder that does not exist), the bucket is gone for good: a request
  // already past its bucket check fails to write through the link and
  // cannot make the bucket again. (A link to a file would not do: the
  // server answers 500 to a bucket path that is not a folder.)
  const std::filesystem::path doomed_dir = dir_ / "doomed-bucket";
  const std::filesystem::path doomed_link = dir_ / "s3" / doomed;
  std::filesystem::create_directories(doomed_dir);
  std::filesystem::create_directory_symlink(doomed_dir, doomed_link);
  const int64_t held_before = import_places_held()->get();
  start_service(make_import_task_body(std::make_shared<const TaskTurnsOwner>(kImportTurns)));
  for (size_t i = 1; i <= kImportPlaces; ++i) put_file(fmt::format("{}.imp", i), file_of({{"alpha", "x"}}), doomed);
  vorn::testing::write_file((doomed_dir / "frags").string(), "");
  put_file("next.imp", file_of({{"alpha", "next"}}));
  for (size_t i = 1; i <= kImportPlaces; ++i) {
    ASSERT_EQ(send(fmt::format("{}.imp", i), 100 + i, "s3://elsewhere/frags", doomed), std::optional<int>(0)) << i;
  }
  ASSERT_TRUE(eventually([&] {
    const auto r = retried_uploads();
    return r.size() == kImportPlaces && std::all_of(r.begin(), r.end(), [](const auto& f) { return f.second >= 2; });
  })) << "each import retries its upload";
  EXPECT_EQ(import_places_held()->get(), held_before + static_cast<int64_t>(kImportPlaces));
  EXPECT_EQ(places_held_exposed(), static_cast<double>(held_before + static_cast<int64_t>(kImportPlaces)));
  EXPECT_EQ(frag_folders().size(), kImportPlaces);

  ASSERT_EQ(send("next.imp", 200), std::optional<int>(0));
  ASSERT_TRUE(eventually([&] { return count_lines("import_write: waiting for a place, places=8, task_id=200") == 1; }));
  EXPECT_EQ(fake_->requests(MetaMethod::kFinishImportPartitionBuild).size(), 0u);

  std::filesystem::create_directory_symlink(dir_ / "nowhere" / doomed, dir_ / "s3" / "doomed.next");
  std::filesystem::rename(dir_ / "s3" / "doomed.next", doomed_link);
  ASSERT_TRUE(
      fake_->wait_for_requests(MetaMethod::kFinishImportPartitionBuild, kImportPlaces + 1, std::chrono::seconds(120)));
  std::set<uint64_t> failed;
  for (const auto& r :
       fake_->decoded_requests<vorn::FinishImportPartitionBuildRequest>(MetaMethod::kFinishImportPartitionBuild)) {
    if (r.task_id() == 200) {
      EXPECT_EQ(r.status(), vorn::Success) << r.error_message();
      continue;
    }
    failed.insert(r.task_id());
    EXPECT_EQ(r.status(), vorn::UnknownError) << r.task_id();
    EXPECT_THAT(r.error_message(), HasSubstr("wait_and_submit stopped, shard_id=0: Upload refused for good: "
                                             "NoSuchBucket answered ")) << r.task_id();
    EXPECT_THAT(r.error_message(), HasSubstr("S3 request refused: S3 PUT bucket=doomed key=frags/")) << r.task_id();
    EXPECT_THAT(r.error_message(), HasSubstr("code=NoSuchBucket")) << r.task_id();
  }
  EXPECT_EQ(failed.size(), kImportPlaces);
  EXPECT_EQ(count_lines("Upload refused for good, not retried, frag_path="), kImportPlaces);
  // Only the import the store took is registered.
  ASSERT_EQ(bases().size(), 1u);
  EXPECT_EQ(count_term(download(bases()[0].frag_metas(0).frag_path()), 4, "next"), 1u);
  EXPECT_THAT(frag_folders(), ::testing::IsEmpty());
  EXPECT_TRUE(eventually([&] { return registered_tasks() == 0 && import_places_held()->get() == held_before; }));
}

// An import whose store takes every file of its fragment but one, and
// refuses that one for good, ends refused and leaves nothing of its
// fragment in the bucket: the files that went up are deleted. A front
// before s3rver refuses the meta file's PUT (AccessDenied), as s3rver
// itself never does for one key and not another, and in the second case
// every delete too: the import then leaves those objects, says so, and
// still reports and gives its place back.
TEST_F(ImportTaskTest, AnImportRefusedForGoodLeavesNoObjectOfItsFragment) {
  clock_ = &fast_clock_;
  const std::string frag_keys = "/" + kBucket + "/frags/";
  const int64_t held_before = import_places_held()->get();
  uint64_t task = 110;
  for (const bool deletes_refused : {false, true}) {
    SCOPED_TRACE(deletes_refused ? "deletes refused" : "deletes taken");
    std::mutex mu;
    std::set<std::string> stored;  // the fragment's keys the store took a PUT of
    std::atomic<int> deletes{0};
    vorn::testing::FakeHttpServer front(
        [&](const vorn::testing::RecordedRequest& req) {
          const bool frag_file = req.target.starts_with(frag_keys);
          if (frag_file && req.method == "DELETE") ++deletes;
          if (frag_file && ((req.method == "PUT" && req.target.ends_with("/index/meta.json")) ||
                            (req.method == "DELETE" && deletes_refused))) {
            vorn::testing::FakeReply denied;
            denied.status = 403;
            denied.body = std::make_shared<const std::string>("<Error><Code>AccessDenied</Code></Error>");
            return denied;
          }
          vorn::testing::FakeReply answer = vorn::testing::forward(req, s3rver_->port());
          if (frag_file && req.method == "PUT" && answer.status == 200) {
            std::lock_guard lock(mu);
            stored.insert(req.target.substr(kBucket.size() + 2));
          }
          return answer;
        },
        /*keep_bodies=*/true, /*record_requests=*/false, /*threads=*/4);
    const std::string key = fmt::format("{}.imp", ++task);
    put_file(key, file_of({{"alpha", "one"}, {"beta", "two"}}));
    config_.s3.endpoint = front.endpoint();
    start_service();
    auto report = import(key, task);
    config_.s3.endpoint = s3rver_->endpoint();
    EXPECT_EQ(report.status(), vorn::UnknownError);
    EXPECT_THAT(report.error_message(), HasSubstr("wait_and_submit stopped, shard_id=0: Upload refused for good: "
                                                  "AccessDenied answered "));
    // Only once the refusal lasted, on the node's clock.
    std::smatch lasted;
    const std::regex figures("answered ([0-9]+) times over ([0-9]+) s");
    ASSERT_TRUE(std::regex_search(report.error_message(), lasted, figures));
    EXPECT_GE(std::stoull(lasted[1]), shard::writer::kRefusalAttempts);
    EXPECT_GE(std::stoll(lasted[2]), shard::writer::kRefusalSpan.count());
    std::lock_guard lock(mu);
    EXPECT_FALSE(stored.empty()) << "nothing of the fragment went up: nothing to remove";
    EXPECT_GT(deletes.load(), 0);
    const std::vector<std::string> left = objects(kBucket, "frags/");
    if (!deletes_refused) {
      EXPECT_THAT(left, ::testing::IsEmpty());
      EXPECT_EQ(count_lines("t_42/i_7/s_0 removed the stored objects of a fragment refused for good, "
                            "s3_frag_path=frags/t_42/i_7/f_"),
                1u);
    } else {
      EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), stored) << "the refused deletes took nothing";
      EXPECT_LE(deletes.load(), 4 * shard::utils::s3::kRemovalTries);
      EXPECT_EQ(count_lines("t_42/i_7/s_0 could not remove ", "S3 request refused: S3 DELETE bucket=imports"), 1u);
    }
    EXPECT_THAT(frag_folders(), ::testing::IsEmpty());
    EXPECT_TRUE(eventually([&] { return import_places_held()->get() == held_before; }));
  }
  EXPECT_TRUE(bases().empty());
}

// A store that refuses a file by its request's head answers at once and
// closes without reading the body (as many do for a denied key or a gone
// bucket). For a fragment file far larger than the socket buffers the node
// is still writing when the connection is cut, and hears the refusal all
// the same: the import ends refused once the refusal has lasted, and
// leaves nothing of its fragment in the bucket. The front before s3rver
// refuses every PUT of a fragment file of more than 8 MiB from its head.
TEST_F(ImportTaskTest, AnImportWhoseLargeFileIsRefusedBeforeItsBodyEndsRefused) {
  clock_ = &fast_clock_;
  // One segment, so that its term dictionary of many distinct words grows
  // past the socket buffers.
  config_.frag_writer.index_mem_budget = shard::config::ReadableSize::mib(1024);
  constexpr uint64_t kLargeFile = 8u << 20;
  const std::string frag_keys = "/" + kBucket + "/frags/";
  const int64_t held_before = import_places_held()->get();
  std::mutex mu;
  std::set<std::string> stored;  // the fragment's keys the store took a PUT of
  std::atomic<int> refused_unread{0};
  vorn::testing::FakeHttpServer front(
      [&](const vorn::testing::RecordedRequest& req) {
        vorn::testing::FakeReply answer = vorn::testing::forward(req, s3rver_->port());
        if (req.target.starts_with(frag_keys) && req.method == "PUT" && answer.status == 200) {
          std::lock_guard lock(mu);
          stored.insert(req.target.substr(kBucket.size() + 2));
        }
        return answer;
      },
      /*keep_bodies=*/true, /*record_requests=*/false, /*threads=*/4);
  front.set_head_handler([&](const vorn::testing::RecordedRequest& req) -> std::optional<vorn::testing::FakeReply> {
    const auto length = req.headers.find("content-length");
    if (!req.target.starts_with(frag_keys) || req.method != "PUT" || length == req.headers.end() ||
        std::stoull(length->second) <= kLargeFile) {
      return std::nullopt;
    }
    ++refused_unread;
    vorn::testing::FakeReply denied;
    denied.status = 403;
    denied.body = std::make_shared<const std::string>("<Error><Code>AccessDenied</Code></Error>");
    return denied;
  });
  // Rows of words that hardly repeat.
  std::vector<std::pair<std::string, std::string>> rows;
  uint64_t x = 12345;
  for (int r = 0; r < 50'000; ++r) {
    std::string text;
    for (int w = 0; w < 40; ++w) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      text += fmt::format("w{:x} ", x >> 40);
    }
    rows.emplace_back(std::move(text), fmt::format("t{}", r));
  }
  put_file("large.imp", file_of(rows));
  config_.s3.endpoint = front.endpoint();
  start_service();
  auto report = import("large.imp", 120);
  config_.s3.endpoint = s3rver_->endpoint();
  EXPECT_EQ(report.status(), vorn::UnknownError);
  EXPECT_THAT(report.error_message(), HasSubstr("wait_and_submit stopped, shard_id=0: Upload refused for good: "
                                                "AccessDenied answered "));
  EXPECT_THAT(report.error_message(), HasSubstr("S3 request refused: S3 PUT bucket=imports key=frags/"));
  std::smatch lasted;
  const std::regex figures("answered ([0-9]+) times over ([0-9]+) s");
  ASSERT_TRUE(std::regex_search(report.error_message(), lasted, figures));
  EXPECT_GE(std::stoull(lasted[1]), shard::writer::kRefusalAttempts);
  EXPECT_GE(std::stoll(lasted[2]), shard::writer::kRefusalSpan.count());
  EXPECT_GE(refused_unread.load(), static_cast<int>(shard::writer::kRefusalAttempts));
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(stored.empty()) << "nothing of the fragment went up: nothing to remove";
  }
  EXPECT_THAT(objects(kBucket, "frags/"), ::testing::IsEmpty());
  EXPECT_THAT(frag_folders(), ::testing::IsEmpty());
  EXPECT_TRUE(eventually([&] { return import_places_held()->get() == held_before; }));
  EXPECT_TRUE(bases().empty());
}

// A store that never takes the files again: the imports waiting for a place
// end, unrun and unreported, as the node stops (the core, and with it the
// body and its places, goes), and the stop does not wait on the import that
// retries.
TEST_F(ImportTaskTest, ImportsWaitingForAPlaceEndWithTheNode) {
  vorn::testing::write_file((dir_ / "s3" / kBucket / "frags").string(), "");
  auto owner = std::make_shared<const TaskTurnsOwner>(1);
  const std::shared_ptr<TaskTurns> places = owner->turns;
  start_service(make_import_task_body(std::make_shared<const TaskTurnsOwner>(kImportTurns), std::move(owner)));
  for (const char* key : {"a.imp", "b.imp", "c.imp"}) put_file(key, file_of({{"alpha", key}}));
  uint64_t task = 90;
  for (const char* key : {"a.imp", "b.imp", "c.imp"}) {
    ASSERT_EQ(send(key, ++task, "s3://elsewhere/frags"), std::optional<int>(0)) << key;
  }
  ASSERT_TRUE(eventually([&] { return count_lines("Retries=") >= 1 && places->waiting() == 2; }));
  const SharedImportTasks tasks = core_->import_tasks;
  const auto entries = [&] {
    auto count = [](SharedImportTasks reg) -> boost::asio::awaitable<size_t> {
      auto guard = co_await reg->read();
      co_return guard->size();
    };
    return rt_->run(count(tasks)).value_or(99);
  };
  EXPECT_EQ(entries(), 3u);

  service_.reset();
  core_.reset();
  EXPECT_TRUE(eventually([&] { return count_lines("import_write: not started, the node is stopping") == 2; }));
  EXPECT_TRUE(eventually([&] { return entries() == 1; })) << "the retrying import keeps its entry";
  EXPECT_EQ(places->waiting(), 0u);
  EXPECT_EQ(fake_->requests(MetaMethod::kFinishImportPartitionBuild).size(), 0u);
  stop_or_exit([&] { rt_.reset(); });
}

// Two imports whose fragments can never be stored or registered retry for
// good: object storage refuses the files of one (a key prefix longer than
// any file name the store can write), the meta service answers the other's
// registration TryAgain. Neither keeps its turn through its retries, so a
// third import runs and reports beside them; the node's stop still ends
// while they retry.
TEST_F(ImportTaskTest, ImportsRetryingForGoodKeepNoTurnAndEndWithTheNode) {
  const auto stuck = [](const vorn::AppendBaseFragMetaRequest& r) {
    return r.frag_metas_size() > 0 && r.frag_metas(0).frag_path().starts_with("stuck/");
  };
  fake_->set_responder(MetaMethod::kAppendBaseFragMeta, [stuck](const google::protobuf::Message& m) {
    const auto* request = dynamic_cast<const vorn::AppendBaseFragMetaRequest*>(&m);
    vorn::AppendFragMetaResponse answer;
    answer.set_status(request && stuck(*request) ? vorn::TryAgain : vorn::Success);
    return vorn::testing::FakeAnswer::response(answer);
  });
  auto turns = std::make_shared<const TaskTurnsOwner>(kImportTurns);
  start_service(make_import_task_body(turns));
  for (const char* key : {"refused.imp", "stuck.imp", "free.imp"}) put_file(key, file_of({{"alpha", key}}));
  ASSERT_EQ(send("refused.imp", 71, "s3://elsewhere/" + std::string(300, 'r')), std::optional<int>(0));
  ASSERT_EQ(send("stuck.imp", 72, "s3://elsewhere/stuck"), std::optional<int>(0));
  const auto failed_uploads = [&] { return count_lines("Retries="); };
  const auto failed_registrations = [&] { return count_lines("retries=", "frag_path=stuck/"); };
  ASSERT_TRUE(eventually([&] { return failed_uploads() >= 1 && failed_registrations() >= 1; }));
  EXPECT_TRUE(eventually([&] { return turns->turns->held() == 0; }));

  ASSERT_EQ(send("free.imp", 73), std::optional<int>(0));
  ASSERT_TRUE(fake_->wait_for_requests(MetaMethod::kFinishImportPartitionBuild, 1, std::chrono::seconds(120)));
  const auto reports =
      fake_->decoded_requests<vorn::FinishImportPartitionBuildRequest>(MetaMethod::kFinishImportPartitionBuild);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].task_id(), 73u);
  EXPECT_EQ(reports[0].status(), vorn::Success);
  EXPECT_TRUE(eventually([&] { return registered_tasks() == 2; }));
  // Both still retry after the third one's end, and neither has reported.
  const size_t uploads = failed_uploads(), registrations = failed_registrations();
  EXPECT_TRUE(eventually([&] { return failed_uploads() > uploads && failed_registrations() > registrations; }));
  EXPECT_EQ(fake_->requests(MetaMethod::kFinishImportPartitionBuild).size(), 1u);
  EXPECT_EQ(registered_tasks(), 2u);

  // The node's stop, as the process runs it: the core goes (which ends the
  // imports still waiting for a turn: none here), then the runtime stops and
  // runs the two retrying ones no further. It must not wait on them. It
  // comes between two registration attempts (the last answer is in, the
  // next a second or more away), so that no call is out as the runtime ends.
  const auto stuck_calls = [&] {
    size_t n = 0;
    for (const auto& r : bases()) n += stuck(r) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return failed_registrations() == stuck_calls(); }));
  stop_or_exit([&] {
    service_.reset();
    core_.reset();
    rt_.reset();
  });
  EXPECT_EQ(turns->turns->held(), 0u);
  EXPECT_EQ(turns->turns->waiting(), 0u);
}

}  // namespace
}  // namespace vorn::worker::import
