// The real worker process against the local stack while the meta service
// answers registrations badly: a refusal no retry can change (the shard's
// submitter ends, and its removal and the stop still return), TryAgain
// before a Success (one registration), an import whose registration is
// refused (reported as a failure), and a meta service that answers only
// after 60 s for two minutes (the node's threads stay flat, a stop asked
// for meanwhile ends once the service is back, and every row is
// registered exactly once). Real time throughout: label slow.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/e2e/cdc_generator.h"
#include "testing/e2e/fault_driver.h"
#include "testing/e2e/model_input.h"
#include "testing/e2e/oracle.h"
#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/local_stack/local_stack.h"
#include "testing/s3/s3rver.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::testing::e2e {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using vorn::grpc::MetaMethod;

constexpr milliseconds kStopBound = 60s;
constexpr int kIndexThreads = 1;
// What one shard may add: the open fragment's engine writer and the one
// finalizing (each 2 * index_num_threads + 6 threads), and a few for its
// gRPC channel and tasks.
constexpr long kShardThreadBound = 2 * (2 * kIndexThreads + 6) + 16;

// A field of /proc/<pid>/status ("Threads:", "VmRSS:" in kB), or -1.
long proc_status_field(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

long threads_of(pid_t pid) { return proc_status_field(pid, "Threads:"); }
long rss_kb_of(pid_t pid) { return proc_status_field(pid, "VmRSS:"); }

// What reached the store, read from s3rver's request log: its logger keeps
// each response line from the 17th character of "  --> GET /bucket/key"
// on, and says "Stored object" for every PUT.
struct StoreRequests {
  std::vector<std::string> lines;

  static StoreRequests read(const std::string& log_file) {
    StoreRequests r;
    std::ifstream in(log_file);
    std::string line;
    while (std::getline(in, line)) r.lines.push_back(std::move(line));
    return r;
  }
  // Answered GETs of the object `key` in `bucket`, from line `from` on.
  size_t gets(const std::string& bucket, const std::string& key, size_t from = 0) const {
    const std::string tail = ": " + ("  --> GET /" + bucket + "/" + key).substr(16) + " 200 ";
    size_t n = 0;
    for (size_t i = from; i < lines.size(); ++i) n += lines[i].find(tail) != std::string::npos ? 1 : 0;
    return n;
  }
  // The keys PUT into `bucket`, from line `from` on.
  std::vector<std::string> puts(const std::string& bucket, size_t from = 0) const {
    std::vector<std::string> out;
    const std::string head = "Stored object \"";
    const std::string bucket_part = "\" in bucket \"" + bucket + "\"";
    for (size_t i = from; i < lines.size(); ++i) {
      const size_t at = lines[i].find(head);
      const size_t end = lines[i].find(bucket_part);
      if (at == std::string::npos || end == std::string::npos || end < at + head.size()) continue;
      out.push_back(lines[i].substr(at + head.size(), end - at - head.size()));
    }
    return out;
  }
};

// The meta front's answers to one method, decided by the test: `decide`
// gives an answer, or nothing for the model's own.
using Decide = std::function<std::optional<FakeAnswer>(const google::protobuf::Message&)>;

class MetaAnswersTest : public ::testing::Test {
 protected:
  void start(std::vector<ShardRange> shards, bool add_shards = true, bool s3_log_requests = false) {
    auto stack = start_stack(dir_.path() / "stack", {kCdcBucket, kCdcPrefix, kFragBucket}, VORN_WORKER_BINARY,
                             s3_log_requests);
    ASSERT_TRUE(stack.ok()) << stack.error().to_string();
    stack_ = std::move(*stack);
    GeneratorOptions g = generator_options(*stack_, {kCdcBucket, kCdcPrefix, kFragBucket}, 20261217);
    g.shards = std::move(shards);
    g.rows_per_file = 30;
    auto gen = CdcGenerator::create(std::move(g));
    ASSERT_TRUE(gen.ok()) << gen.error().to_string();
    gen_ = std::move(*gen);
    WorkerOptions w = stack_->worker_options("worker");
    w.index_num_threads = kIndexThreads;
    w.index_flush_interval = "1s";
    w.index_flush_size_limit = "4KiB";
    w.cdc_s3_flush_interval = "500ms";
    w.heartbeat_interval = "500ms";
    if (add_shards) {
      auto worker = start_node(*stack_, *gen_, 2, {kCdcBucket, kCdcPrefix, kFragBucket}, w);
      ASSERT_TRUE(worker.ok()) << worker.error().to_string();
      worker_ = std::move(*worker);
    } else {
      auto worker = start_worker(w);
      ASSERT_TRUE(worker.ok()) << worker.error().to_string();
      worker_ = std::move(*worker);
    }
  }

  void TearDown() override { stop_node(gen_.get(), worker_, stack_.get(), kStopBound); }

  // Replaces front 0's answers to `method`: `decide` first, then the model.
  void answer_with(MetaMethod method, Decide decide) {
    auto model = stack_->model();
    stack_->front(0).service().set_responder(
        method, [model, method, decide = std::move(decide)](const google::protobuf::Message& request) {
          if (std::optional<FakeAnswer> a = decide(request)) return std::move(*a);
          return model->answer(0, method, request);
        });
  }

  static FakeAnswer registration_status(vorn::ErrorCode status) {
    vorn::AppendFragMetaResponse r;
    r.set_status(status);
    return FakeAnswer::response(r);
  }

  std::string log_tail() const {
    std::string out;
    for (const auto& l : stop_progress_lines(worker_->log(), 60)) out += l + "\n";
    return out;
  }

  bool wait_all_registered(std::chrono::seconds bound) {
    return e2e::wait_all_registered(*stack_->model(), *gen_, bound);
  }

  // The object after each shard's last registered watermark, which a stop
  // may leave split between two fragments.
  void note_split_files() {
    e2e::note_split_files(*stack_->model(), *gen_, split_files_);
  }

  OracleReport check_rows() {
    OracleInput in = oracle_input_of(*stack_->model(), gen_->options().shards);
    OracleRules rules;
    rules.split_files = split_files_;
    auto oracle = Oracle::create({stack_->s3_endpoint(), S3rver::kAccessKey, S3rver::kSecretKey, kFragBucket,
                                  (dir_.path() / "oracle").string()});
    EXPECT_TRUE(oracle.ok());
    if (!oracle.ok()) return {};
    return (*oracle)->check(in, gen_->snapshot(), rules);
  }

  TempDir dir_{"vorn-meta-answers"};
  std::unique_ptr<LocalStack> stack_;
  std::unique_ptr<CdcGenerator> gen_;
  std::unique_ptr<WorkerProcess> worker_;
  std::set<std::string> split_files_;
};

TEST_F(MetaAnswersTest, ARefusalEndsThatShardsSubmitterAndRemovalAndStopStillReturn) {
  start({{1, "a", "b"}, {2, "b", "c"}});
  auto model = stack_->model();
  std::atomic<bool> refused{false};
  // Shard 1's next registration after its first is refused for good.
  answer_with(MetaMethod::kAppendDeltaFragMeta, [&](const google::protobuf::Message& m) -> std::optional<FakeAnswer> {
    const auto& r = dynamic_cast<const vorn::AppendDeltaFragMetaRequest&>(m);
    if (r.shard_id() != 1 || model->fragments(1).empty() || refused.exchange(true)) return std::nullopt;
    return registration_status(vorn::FragRangeMismatch);
  });
  gen_->start(300ms);
  ASSERT_TRUE(worker_->wait_for_line("t_1/i_2/s_1 wait_and_submit stopped", 90s)) << log_tail();
  EXPECT_TRUE(worker_->wait_for_line("refused the fragment with status FragRangeMismatch, which no retry can change, "
                                     "shard_id=1, frag_path=",
                                     5s))
      << log_tail();
  const size_t shard1 = model->fragments(1).size();
  // The other shard goes on.
  const size_t shard2 = model->fragments(2).size();
  ASSERT_TRUE(model->wait_until([&] { return model->fragments(2).size() >= shard2 + 3; }, 60s)) << log_tail();
  EXPECT_EQ(model->fragments(1).size(), shard1) << "nothing of shard 1 registered after the refusal";

  // The meta service takes the shard away: the removal returns.
  model->remove_shard(1);
  vorn::WorkerNodeHeartbeatResponse removal;
  removal.add_to_remove_shards(1);
  stack_->front(0).push_fault(MetaMethod::kWorkerNodeHeartbeat, MetaFault{FakeAnswer::response(removal), true});
  ASSERT_TRUE(worker_->wait_for_line("wait_and_submit finished: shard_id=1", 60s)) << log_tail();
  ASSERT_TRUE(model->wait_until(
      [&] {
        auto hb = model->last_heartbeat();
        if (!hb) return false;
        for (const auto& s : hb->shards()) {
          if (s.shard_id() == 1) return false;
        }
        return true;
      },
      30s))
      << "shard 1 still reported";
  gen_->stop();
  const auto code = worker_->interrupt_and_wait(kStopBound);
  ASSERT_TRUE(code) << "the stop did not return\n" << log_tail();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(model->repeat_count(), 0u);
}

// Shard 1's registrations are refused for good (ShardNotScheduled, as while
// the shard moves away) after its first ones, while objects keep arriving
// for both shards for a minute. From then on shard 1 costs nothing: it reads
// no change-log object and uploads no fragment (counted at the store), the
// node's memory and threads stay flat, and "submit_fail" has risen by one.
// Shard 2 registers every row once. Shard 1's removal then returns and
// leaves no folder of it; assigned again, it is read from its watermark and
// every row of both shards is registered once; the stop ends with 0.
TEST_F(MetaAnswersTest, AShardRefusedForGoodStopsWorkingWhileTheOtherGoesOn) {
  start({{1, "a", "b"}, {2, "b", "c"}}, true, /*s3_log_requests=*/true);
  auto model = stack_->model();
  const int status_port = worker_->options().status_port;
  auto fail_counts = [&] {
    auto text = http_get_local(status_port, "/metrics", 10s);
    EXPECT_TRUE(text.ok()) << "GET /metrics: " << text.error().to_string();
    return text.ok() ? fail_counters(*text) : CounterValues{};
  };
  std::atomic<bool> refused{false};
  answer_with(MetaMethod::kAppendDeltaFragMeta, [&](const google::protobuf::Message& m) -> std::optional<FakeAnswer> {
    const auto& r = dynamic_cast<const vorn::AppendDeltaFragMetaRequest&>(m);
    if (r.shard_id() != 1 || model->fragments(1).size() < 2 || refused.exchange(true)) return std::nullopt;
    return registration_status(vorn::ShardNotScheduled);
  });
  gen_->start(300ms);
  ASSERT_TRUE(model->wait_until([&] { return model->fragments(1).size() >= 1; }, 90s)) << log_tail();
  const CounterValues before = fail_counts();
  ASSERT_TRUE(worker_->wait_for_line("t_1/i_2/s_1 wait_and_submit stopped", 90s)) << log_tail();
  ASSERT_TRUE(worker_->wait_for_line("t_1/i_2/s_1 registrations refused for good", 10s)) << log_tail();
  ASSERT_TRUE(worker_->wait_for_line("t_1/i_2/s_1 dropped the open fragment, which cannot be registered", 30s))
      << log_tail();
  const size_t shard1 = model->fragments(1).size();
  const pid_t pid = worker_->pid();

  // The refusal settles while shard 2 registers three more fragments: what
  // was on its way to the store when it came has arrived by then. Threads
  // and memory swing with shard 2's cuts (engine writers start and end,
  // arenas fill and are freed), so each figure is the highest over a
  // window: 20 s at the refusal against the last 20 s of the minute after.
  using Clock = std::chrono::steady_clock;
  constexpr auto kWindow = 20s;
  long threads_then = 0, rss_then = 0;
  const size_t shard2 = model->fragments(2).size();
  const auto window_end = Clock::now() + kWindow;
  ASSERT_TRUE(model->wait_until(
      [&] {
        threads_then = std::max(threads_then, threads_of(pid));
        rss_then = std::max(rss_then, rss_kb_of(pid));
        return model->fragments(2).size() >= shard2 + 3 && Clock::now() >= window_end;
      },
      90s))
      << log_tail();
  const std::string s3_log = stack_->s3rver().log_file();
  const size_t settled_at = StoreRequests::read(s3_log).lines.size();
  const std::string last_then = gen_->snapshot().last_file();

  // A minute of objects for both shards.
  long threads_max = 0, rss_max = 0;
  const auto minute_end = Clock::now() + 60s;
  while (Clock::now() < minute_end) {
    threads_max = std::max(threads_max, threads_of(pid));
    if (Clock::now() >= minute_end - kWindow) rss_max = std::max(rss_max, rss_kb_of(pid));
    std::this_thread::sleep_for(200ms);
  }
  gen_->stop();
  const std::string last = gen_->snapshot().last_file();
  ASSERT_TRUE(model->wait_until([&] { return model->watermark(2) == last; }, 90s)) << log_tail();

  std::fprintf(stderr, "after the refusal: threads %ld -> at most %ld, RSS %ld kB -> at most %ld kB\n", threads_then,
               threads_max, rss_then, rss_max);
  EXPECT_EQ(model->fragments(1).size(), shard1) << "nothing of shard 1 registered after the refusal";
  EXPECT_LE(threads_max, threads_then + threads_then / 10) << "threads grew after the refusal";
  EXPECT_LE(rss_max, rss_then + rss_then / 10) << "memory grew after the refusal";
  const CounterValues rises = counter_rises(before, fail_counts());
  EXPECT_EQ(describe_rises(rises), "vorn_writer_frag_operation_count{type=\"submit_fail\"} +1");

  // At the store: each object written after the refusal settled was read by
  // shard 2 alone, and every fragment stored since then is one of shard 2's.
  const StoreRequests store = StoreRequests::read(s3_log);
  size_t later_objects = 0;
  const CdcModel written = gen_->snapshot();
  for (const std::string& key : written.files()) {
    if (key <= last_then) continue;
    ++later_objects;
    EXPECT_EQ(store.gets(kCdcBucket, key), 1u) << key << " was read by other than shard 2 alone";
  }
  EXPECT_GT(later_objects, 20u) << "too few objects arrived after the refusal to tell";
  std::set<std::string> shard2_paths;
  for (const auto& f : model->fragments(2)) shard2_paths.insert(f.meta.frag_path());
  size_t later_puts = 0;
  for (const std::string& key : store.puts(kFragBucket, settled_at)) {
    ++later_puts;
    const bool of_shard2 = std::any_of(shard2_paths.begin(), shard2_paths.end(),
                                       [&](const std::string& p) { return key.rfind(p + "/", 0) == 0; });
    EXPECT_TRUE(of_shard2) << key << " was stored after the refusal and is not shard 2's";
  }
  EXPECT_GT(later_puts, 0u) << "shard 2 stored nothing: the store's log is not read right";

  // Shard 2's rows, each once.
  OracleInput in = oracle_input_of(*model, {gen_->options().shards[1]});
  auto oracle = Oracle::create({stack_->s3_endpoint(), S3rver::kAccessKey, S3rver::kSecretKey, kFragBucket,
                                (dir_.path() / "oracle").string()});
  ASSERT_TRUE(oracle.ok());
  OracleReport report = (*oracle)->check(in, written, {});
  EXPECT_TRUE(report.ok()) << report.summary();

  // The removal returns, and no folder of shard 1 is left.
  model->remove_shard(1);
  vorn::WorkerNodeHeartbeatResponse removal;
  removal.add_to_remove_shards(1);
  stack_->front(0).push_fault(MetaMethod::kWorkerNodeHeartbeat, MetaFault{FakeAnswer::response(removal), true});
  ASSERT_TRUE(worker_->wait_for_line("wait_and_submit finished: shard_id=1", 60s)) << log_tail();
  std::set<std::string> shard1_folders;
  {
    std::istringstream log(worker_->log_text());
    static const std::regex re(R"(t_1/i_2/s_1 (switch trigger by \w+|dropped the open fragment, which cannot be )"
                               R"(registered|dropped a fragment that will not be registered), frag_path=([^,\s]+))");
    std::string line;
    std::smatch m;
    while (std::getline(log, line)) {
      if (std::regex_search(line, m, re)) shard1_folders.insert(m[2]);
    }
  }
  EXPECT_FALSE(shard1_folders.empty());
  for (const std::string& folder : shard1_folders) {
    if (folder.rfind('/', 0) != 0) continue;  // an object path, not a folder
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder << " of shard 1 is left after its removal";
  }

  // Assigned again, shard 1 is read from its last registered watermark:
  // with a few more objects, every row of both shards is registered once.
  model->add_shard(text_shard(1, "a", "b", kCdcBucket, kCdcPrefix, kFragBucket, "up"));
  ASSERT_TRUE(gen_->write_files(3).ok());
  const std::string final_last = gen_->snapshot().last_file();
  ASSERT_TRUE(model->wait_until([&] { return model->watermark(1) == final_last && model->watermark(2) == final_last; },
                                120s))
      << log_tail();
  const auto code = worker_->interrupt_and_wait(kStopBound);
  ASSERT_TRUE(code) << "the stop did not return\n" << log_tail();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(model->repeat_count(), 0u);
  note_split_files();
  const OracleReport all = check_rows();
  EXPECT_TRUE(all.ok()) << all.summary();
}

TEST_F(MetaAnswersTest, TryAgainThreeTimesThenSuccessRegistersOnce) {
  start({{1, "a", "b"}});
  std::atomic<int> again{0};
  std::mutex mu;
  std::vector<std::string> paths;
  answer_with(MetaMethod::kAppendDeltaFragMeta, [&](const google::protobuf::Message& m) -> std::optional<FakeAnswer> {
    const auto& r = dynamic_cast<const vorn::AppendDeltaFragMetaRequest&>(m);
    {
      std::lock_guard lock(mu);
      paths.push_back(r.frag_metas(0).frag_path());
    }
    if (again.fetch_add(1) < 3) return registration_status(vorn::TryAgain);
    return std::nullopt;
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gen_->step().ok());
  ASSERT_TRUE(wait_all_registered(90s)) << log_tail();
  {
    std::lock_guard lock(mu);
    ASSERT_GE(paths.size(), 4u);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(paths[i], paths[0]) << "the same fragment asked again";
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size() - 3);
  }
  EXPECT_EQ(stack_->model()->repeat_count(), 0u);
  const auto code = worker_->interrupt_and_wait(kStopBound);
  ASSERT_TRUE(code) << log_tail();
  EXPECT_EQ(*code, 0);
  note_split_files();
  const OracleReport report = check_rows();
  EXPECT_TRUE(report.ok()) << report.summary();
}

TEST_F(MetaAnswersTest, AnImportWhoseRegistrationIsRefusedReportsFailure) {
  start({{1, "a", "b"}});
  answer_with(MetaMethod::kAppendBaseFragMeta,
              [](const google::protobuf::Message&) { return registration_status(vorn::InvalidArguments); });
  const ImportFile file = import_file(20, 5);
  ASSERT_TRUE(stack_->put_object(kFragBucket, "import/rows.imp", file.bytes).ok());
  vorn::ImportWriteRequest import;
  import.set_task_id(3);
  import.set_table_id(1);
  import.set_index_id(2);
  import.set_file_location("s3://" + kFragBucket + "/import/rows.imp");
  import.set_frag_prefix("s3://" + kFragBucket + "/imported");
  auto model = stack_->model();
  auto status = model->import_write(worker_->grpc_address(), import);
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  ASSERT_EQ(*status, vorn::Success);
  ASSERT_TRUE(model->wait_until([&] { return model->finished_imports().size() == 1; }, 60s)) << log_tail();
  const auto finished = model->finished_imports().front();
  EXPECT_NE(finished.status(), vorn::Success);
  EXPECT_NE(finished.error_message().find("status InvalidArguments"), std::string::npos) << finished.error_message();
  EXPECT_EQ(stack_->front(0).service().requests(MetaMethod::kAppendBaseFragMeta).size(), 1u);
}

// Two minutes of registrations answered only after 60 s, far past the
// worker's call deadline, while the change log grows and the shard cuts
// small fragments: the shard's threads stay within two engine writers, a
// stop asked for during the outage waits (its own rule: every fragment
// handed over is registered) and ends once the service answers again, and
// after a restart that catches up, every row is registered exactly once.
TEST_F(MetaAnswersTest, SlowAnswersForTwoMinutesCostNoThreadsAndLoseNoRow) {
  start({{1, "a", "b"}}, /*add_shards=*/false);
  auto model = stack_->model();
  const pid_t pid = worker_->pid();
  std::this_thread::sleep_for(2s);  // let the node settle before the baseline
  const long base_threads = threads_of(pid);
  ASSERT_GT(base_threads, 0);
  std::atomic<bool> slow{false};
  answer_with(MetaMethod::kAppendDeltaFragMeta, [&](const google::protobuf::Message&) -> std::optional<FakeAnswer> {
    if (slow.load()) return FakeAnswer::success().after(60s);
    return std::nullopt;
  });
  ASSERT_TRUE(gen_->write_files(2).ok());
  model->add_shard(text_shard(1, "a", "b", kCdcBucket, kCdcPrefix, kFragBucket, "up"));
  ASSERT_TRUE(model->wait_until([&] { return !model->fragments(1).empty(); }, 60s)) << log_tail();

  std::atomic<bool> sampling{true};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      const long n = threads_of(pid);
      if (n > peak.load()) peak.store(n);
      std::this_thread::sleep_for(100ms);
    }
  });
  slow = true;
  const auto outage_start = std::chrono::steady_clock::now();
  const size_t registered_before = model->registrations().size();
  gen_->start(300ms);
  std::this_thread::sleep_for(100s);
  gen_->stop();
  // The stop is asked for during the outage; it may end only after it.
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(worker_->running()) << "stopped with fragments unregistered";
  std::this_thread::sleep_until(outage_start + 120s);
  slow = false;
  const size_t registered_in_outage = model->registrations().size() - registered_before;
  const size_t registered_at_outage_end = model->registrations().size();
  const auto code = worker_->interrupt_and_wait(3min);
  sampling = false;
  sampler.join();
  ASSERT_TRUE(code) << "the stop did not end after the outage\n" << log_tail();
  EXPECT_EQ(*code, 0) << log_tail();
  EXPECT_EQ(registered_in_outage, 0u);
  std::printf("fragments registered once the outage ended, before the stop ended: %zu\n",
              model->registrations().size() - registered_at_outage_end);
  std::printf("worker threads: %ld before the shard, peak %ld, added %ld (bound %ld)\n", base_threads, peak.load(),
              peak.load() - base_threads, kShardThreadBound);
  EXPECT_LE(peak.load() - base_threads, kShardThreadBound);
  note_split_files();

  // A new life reads on from the last registered watermark; more changes
  // come meanwhile. The log is appended to, so its second "Running..." is
  // this life's.
  ASSERT_TRUE(worker_->start().ok());
  auto runs = [&] {
    const std::string text = worker_->log_text();
    size_t n = 0;
    for (size_t at = text.find("Running..."); at != std::string::npos; at = text.find("Running...", at + 1)) ++n;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (runs() < 2 && worker_->running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(runs(), 2u) << log_tail();
  ASSERT_TRUE(gen_->write_files(3).ok());
  ASSERT_TRUE(wait_all_registered(120s)) << log_tail();
  const auto again = worker_->interrupt_and_wait(kStopBound);
  ASSERT_TRUE(again) << log_tail();
  EXPECT_EQ(*again, 0);
  note_split_files();
  const OracleReport report = check_rows();
  std::printf("%s\n", report.summary().c_str());
  EXPECT_TRUE(report.ok()) << report.summary();
  EXPECT_EQ(model->repeat_count(), 0u);
}

}  // namespace
}  // namespace vorn::testing::e2e
