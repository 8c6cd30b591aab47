// The whole node under faults: the local stack and the real worker process,
// the seeded generator writing changes all the while, and one fault after
// another: object storage, the meta service (error answers, a restart, two
// leader changes), the placement service, and the worker itself stopped in
// order and killed. Afterwards every shard is compacted, the worker stops
// in order, and the oracle reads every registered fragment back: every row
// change is kept once (the only rows allowed twice are those of the one
// object a cut split before a worker stop), the final state per handle is
// the model's, frag paths repeat only where a fault cut off an answer that
// had been applied, watermarks never go back, and no log holds a secret
// (the S3 keys, and two planted in an import order's URLs). The worker's
// failure counters (/metrics) may rise only while a fault is on: from its
// injection until the node has caught up with the change log again; in the
// quiet windows between faults they stand still.
//
// FaultRun.CiSequence is the CI run (label slow); FaultRun.SeededSchedule
// runs only with VORN_FAULT_LONG=1 (its own CTest entry, label long) and
// prints its seed (VORN_FAULT_SEED replays one).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/e2e/cdc_generator.h"
#include "testing/e2e/fault_driver.h"
#include "testing/e2e/model_input.h"
#include "testing/e2e/oracle.h"
#include "testing/local_stack/local_stack.h"
#include "testing/s3/s3rver.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::testing::e2e {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using vorn::grpc::GrpcCode;
using vorn::grpc::MetaMethod;

// A worker that does not stop within this is killed and the run fails.
constexpr milliseconds kStopBound = 60s;

class FaultRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stack = start_stack(dir_.path() / "stack", {kCdcBucket, kCdcPrefix, kFragBucket}, VORN_WORKER_BINARY);
    ASSERT_TRUE(stack.ok()) << stack.error().to_string();
    stack_ = std::move(*stack);

    GeneratorOptions g = generator_options(*stack_, {kCdcBucket, kCdcPrefix, kFragBucket}, 20261216);
    g.shards = {{1, "a", "b"}, {2, "b", "c"}};
    g.rows_per_file = 30;
    auto gen = CdcGenerator::create(std::move(g));
    ASSERT_TRUE(gen.ok()) << gen.error().to_string();
    gen_ = std::move(*gen);

    WorkerOptions w = stack_->worker_options("worker");
    w.index_flush_interval = "1s";
    w.index_flush_size_limit = "8KiB";
    w.cdc_s3_flush_interval = "500ms";
    w.heartbeat_interval = "500ms";
    auto worker = start_node(*stack_, *gen_, 3, {kCdcBucket, kCdcPrefix, kFragBucket}, w);
    ASSERT_TRUE(worker.ok()) << worker.error().to_string();
    worker_ = std::move(*worker);
    ASSERT_TRUE(wait_registrations(1, 60s)) << "nothing registered before the first fault\n" << tail_of_worker_log();
    secrets_ = {{"S3 secret key", w.secret_key}};
    gen_->start(300ms);
  }

  void TearDown() override { stop_node(gen_.get(), worker_, stack_.get(), kStopBound); }

  std::string tail_of_worker_log(size_t lines = 60) const {
    std::string out;
    for (const auto& l : stop_progress_lines(worker_->log(), lines)) out += l + "\n";
    return out;
  }

  bool wait_registrations(size_t more_than_now, milliseconds bound) {
    auto model = stack_->model();
    const size_t target = model->registrations().size() + more_than_now;
    return model->wait_until([&] { return model->registrations().size() >= target; }, bound);
  }

  // The worker stops (SIGINT: in order; SIGKILL: at once); the object after
  // each shard's last registered watermark may then be read twice.
  void stop_worker(int signal) {
    if (signal == SIGKILL) {
      worker_->kill();
    } else {
      const auto code = worker_->interrupt_and_wait(kStopBound);
      if (!code) {
        std::string progress;
        for (const auto& l : stop_progress_lines(worker_->log())) progress += l + "\n";
        worker_->kill();
        FAIL() << "the worker did not stop within " << kStopBound.count() << " ms; its stop's progress:\n"
               << progress;
      }
      EXPECT_EQ(*code, 0) << tail_of_worker_log();
    }
    note_split_files(*stack_->model(), *gen_, split_files_);
  }

  void restart_worker() {
    const uint64_t beats = total_heartbeats();
    ASSERT_TRUE(worker_->start().ok());
    ++worker_life_;
    ASSERT_TRUE(stack_->model()->wait_until([&] { return total_heartbeats() > beats + 1; }, 60s))
        << "the restarted worker never heartbeat\n"
        << tail_of_worker_log();
  }

  uint64_t total_heartbeats() const {
    uint64_t n = 0;
    for (size_t i = 0; i < stack_->front_count(); ++i) n += stack_->model()->heartbeats(i);
    return n;
  }

  static FakeAnswer register_status(vorn::ErrorCode code) {
    vorn::AppendFragMetaResponse r;
    r.set_status(code);
    return FakeAnswer::response(r);
  }
  static FakeAnswer heartbeat_status(vorn::ErrorCode code) {
    vorn::WorkerNodeHeartbeatResponse r;
    r.set_status(code);
    return FakeAnswer::response(r);
  }

  // The leader's registrations and heartbeats get UnknownError, TryAgain
  // and UNAVAILABLE; one UNAVAILABLE comes after the model applied the
  // registration (its answer lost), so that path may come again.
  void push_meta_errors(MetaFront& front) {
    front.push_fault(MetaMethod::kAppendDeltaFragMeta, {register_status(vorn::UnknownError), false});
    front.push_fault(MetaMethod::kAppendDeltaFragMeta, {register_status(vorn::TryAgain), false});
    front.push_fault(MetaMethod::kAppendDeltaFragMeta, {FakeAnswer::status(GrpcCode::kUnavailable, "down"), false});
    front.push_fault(MetaMethod::kAppendDeltaFragMeta, {FakeAnswer::status(GrpcCode::kUnavailable, "lost"), true});
    ++applied_faults_;
    front.push_fault(MetaMethod::kWorkerNodeHeartbeat, {heartbeat_status(vorn::UnknownError), false});
    front.push_fault(MetaMethod::kWorkerNodeHeartbeat, {heartbeat_status(vorn::TryAgain), false});
    front.push_fault(MetaMethod::kWorkerNodeHeartbeat, {FakeAnswer::status(GrpcCode::kUnavailable, "down"), false});
  }

  // A second front on the same model wins the election; the old one is
  // stopped, or stays up answering every call with errors.
  void change_leader(bool stop_old, milliseconds outage) {
    MetaFront& old = stack_->front(leader_);
    auto next = stack_->add_front();
    ASSERT_TRUE(next.ok()) << next.error().to_string();
    MetaFront* fresh = *next;
    if (stop_old) {
      old.stop();
    } else {
      for (int i = 0; i < 50; ++i) {
        old.push_fault(MetaMethod::kAppendDeltaFragMeta, {FakeAnswer::status(GrpcCode::kUnavailable, "not leader"), false});
        old.push_fault(MetaMethod::kWorkerNodeHeartbeat, {heartbeat_status(vorn::UnknownError), false});
      }
    }
    // The campaign runs from this thread: its etcdctl is killed when the
    // thread that started it ends, which would leave its key to expire.
    old.resign();
    const base::Status won = fresh->campaign(30s);
    ASSERT_TRUE(won.ok()) << won.error().to_string();
    leader_ = fresh->id();
    std::this_thread::sleep_for(outage);
    auto model = stack_->model();
    const uint64_t beats = model->heartbeats(leader_);
    const uint64_t regs = model->registrations_at(leader_);
    EXPECT_TRUE(model->wait_until([&] { return model->heartbeats(leader_) > beats; }, 30s))
        << "no heartbeat reached the new leader\n"
        << tail_of_worker_log();
    // A fragment's registration backs off by one more second per failed try
    // (up to a minute), and the queue keeps creation order: after outages
    // back to back its next try can be tens of seconds away. The check is
    // that registrations move to the new leader, not how soon.
    EXPECT_TRUE(model->wait_until([&] { return model->registrations_at(leader_) > regs; }, 120s))
        << "no registration reached the new leader\n"
        << tail_of_worker_log();
  }

  void inject(const FaultStep& step) {
    std::printf("fault %s, outage %lld ms\n", std::string(fault_kind_name(step.kind)).c_str(),
                static_cast<long long>(step.outage.count()));
    std::fflush(stdout);
    switch (step.kind) {
      case FaultKind::kS3Restart: {
        stack_->s3rver().stop();
        std::this_thread::sleep_for(step.outage);
        auto r = stack_->s3rver().restart();
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        break;
      }
      case FaultKind::kMetaErrors:
        push_meta_errors(stack_->front(leader_));
        std::this_thread::sleep_for(step.outage);
        break;
      case FaultKind::kMetaRestart: {
        stack_->front(leader_).stop();
        std::this_thread::sleep_for(step.outage);
        auto r = stack_->front(leader_).restart();
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        break;
      }
      case FaultKind::kLeaderChangeOldStopped:
        change_leader(true, step.outage);
        break;
      case FaultKind::kLeaderChangeOldFailing:
        change_leader(false, step.outage);
        break;
      case FaultKind::kPlaxRestart: {
        const auto before = stack_->model()->registrations();
        uint64_t last_id = 0;
        for (const auto& f : before) last_id = std::max(last_id, frag_id(f.meta.frag_path()));
        stack_->stop_plax();
        std::this_thread::sleep_for(step.outage);
        auto r = stack_->restart_plax();
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        auto model = stack_->model();
        EXPECT_TRUE(model->wait_until(
            [&] {
              for (const auto& f : model->registrations()) {
                if (frag_id(f.meta.frag_path()) > last_id) return true;
              }
              return false;
            },
            60s))
            << "no new fragment id after the placement restart\n"
            << tail_of_worker_log();
        break;
      }
      case FaultKind::kWorkerSigint:
      case FaultKind::kWorkerSigkill:
        stop_worker(step.kind == FaultKind::kWorkerSigint ? SIGINT : SIGKILL);
        if (HasFatalFailure()) return;
        std::this_thread::sleep_for(step.outage);
        restart_worker();
        break;
    }
  }

  static uint64_t frag_id(const std::string& path) {
    const auto at = path.rfind("/f_");
    if (at == std::string::npos) return 0;
    return std::strtoull(path.c_str() + at + 3, nullptr, 10);
  }

  bool wait_all_registered(std::chrono::seconds bound) {
    return e2e::wait_all_registered(*stack_->model(), *gen_, bound);
  }

  OracleInput oracle_input() { return oracle_input_of(*stack_->model(), gen_->options().shards); }

  // The worker's failure counters now.
  CounterValues scrape_fail_counters() {
    auto text = http_get_local(worker_->options().status_port, "/metrics", 10s);
    EXPECT_TRUE(text.ok()) << "GET /metrics: " << text.error().to_string();
    return text.ok() ? fail_counters(*text) : CounterValues{};
  }

  // A fault is over once every shard's watermark has reached the object
  // that was last when it ended: what came before is then registered, and
  // every retry it caused is done.
  bool wait_recovered(std::chrono::seconds bound) {
    const std::string last = gen_->snapshot().last_file();
    auto model = stack_->model();
    return model->wait_until(
        [&] {
          for (const auto& s : gen_->options().shards) {
            if (model->watermark(s.shard_id) < last) return false;
          }
          return true;
        },
        bound);
  }

  // The counters at the start of window `name`, checked against the end of
  // the last phase: within one worker process nothing may have risen.
  void end_quiet_window(const std::string& name) {
    const CounterValues now = scrape_fail_counters();
    if (worker_life_ == mark_life_) {
      const CounterValues rose = counter_rises(mark_, now);
      EXPECT_TRUE(rose.empty()) << "failure counters rose in the quiet window before " << name << ": "
                                << describe_rises(rose);
    }
    mark_ = now;
    mark_life_ = worker_life_;
  }

  // What rose from the window's end to now, kept for the table: counted
  // from zero when the phase restarted the worker.
  void end_phase(const std::string& name, std::chrono::steady_clock::time_point began) {
    const CounterValues now = scrape_fail_counters();
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
    phase_rises_.emplace_back(fmt::format("{} ({} ms)", name, took.count()),
                              counter_rises(worker_life_ == mark_life_ ? mark_ : CounterValues{}, now));
    mark_ = now;
    mark_life_ = worker_life_;
  }

  void print_phase_rises() const {
    std::printf("failure counters risen, by phase:\n");
    for (const auto& [phase, rose] : phase_rises_) std::printf("  %-46s %s\n", phase.c_str(), describe_rises(rose).c_str());
    std::fflush(stdout);
  }

  // An import order whose file and fragment URLs carry secret keys of
  // their own (s3rver takes any secret: the import reads and writes with
  // them). Neither may reach a log nor the import's report; the imported
  // rows are judged with the rest.
  void import_with_planted_secrets() {
    const std::string file_secret = "plantedFileSecret4Qx7";
    const std::string prefix_secret = "plantedPrefixSecret9Kz2";
    secrets_.push_back({"import file URL's secret key", file_secret});
    secrets_.push_back({"import fragment URL's secret key", prefix_secret});
    const ImportFile file = import_file(60, 555);
    ASSERT_TRUE(stack_->put_object(kFragBucket, "import/planted.imp", file.bytes).ok());
    const std::string creds =
        fmt::format("endpoint={}&access_key={}&secret_key=", stack_->s3_endpoint(), S3rver::kAccessKey);
    vorn::ImportWriteRequest import;
    import.set_task_id(41);
    import.set_table_id(1);
    import.set_index_id(2);
    import.set_file_location(fmt::format("s3://{}/import/planted.imp?{}{}", kFragBucket, creds, file_secret));
    import.set_frag_prefix(fmt::format("s3://{}/imported?{}{}", kFragBucket, creds, prefix_secret));
    auto model = stack_->model();
    const size_t finished = model->finished_imports().size();
    auto status = model->import_write(worker_->grpc_address(), import);
    ASSERT_TRUE(status.ok()) << status.error().to_string();
    ASSERT_EQ(*status, vorn::Success);
    const bool ended = model->wait_until([&] { return model->finished_imports().size() > finished; }, 60s);
    ASSERT_TRUE(ended) << "the import never reported its end\n" << tail_of_worker_log();
    // Its report goes to the meta service, which shows it to operators.
    const auto report = model->finished_imports().back();
    for (const auto& secret : {file_secret, prefix_secret}) {
      ASSERT_EQ(report.error_message().find(secret), std::string::npos)
          << "the import's report holds a planted secret key";
    }
    EXPECT_EQ(report.status(), vorn::Success) << report.error_message();
    if (report.status() == vorn::Success) imported_rows_ = file.rows;

    // A refused order is logged whole with its error: its fragment URL has a
    // scheme the node does not serve.
    import.set_task_id(42);
    import.set_frag_prefix(fmt::format("gs://{}/imported?access_key=AK&secret_key={}", kFragBucket, prefix_secret));
    auto refused = model->import_write(worker_->grpc_address(), import);
    ASSERT_TRUE(refused.ok()) << refused.error().to_string();
    EXPECT_NE(*refused, vorn::Success);
    EXPECT_TRUE(worker_->wait_for_line("import_write call return", 10s)) << tail_of_worker_log();
  }

  void run_and_judge(const std::vector<FaultStep>& steps) {
    // Quiet windows: normal running, at least this long, between phases.
    constexpr milliseconds kQuiet = 2500ms;
    mark_ = scrape_fail_counters();
    for (const auto& [series, v] : mark_) EXPECT_EQ(v, 0) << series << " before any fault";
    const auto import_began = std::chrono::steady_clock::now();
    import_with_planted_secrets();
    if (HasFatalFailure()) return;
    end_phase("import with planted secrets", import_began);
    for (size_t k = 0; k < steps.size(); ++k) {
      const FaultStep& step = steps[k];
      std::this_thread::sleep_for(std::max(step.settle, kQuiet));
      const std::string name = fmt::format("{} {}", k + 1, fault_kind_name(step.kind));
      end_quiet_window(name);
      const auto began = std::chrono::steady_clock::now();
      inject(step);
      if (HasFatalFailure()) return;
      EXPECT_TRUE(wait_recovered(120s)) << "the node did not catch up after " << name << "\n" << tail_of_worker_log();
      end_phase(name, began);
    }
    std::this_thread::sleep_for(kQuiet);
    end_quiet_window("the end");
    print_phase_rises();
    gen_->stop();
    ASSERT_TRUE(wait_all_registered(90s)) << "the watermarks never reached the last object\n" << tail_of_worker_log();

    // A final compaction of every shard: each handle once, latest version.
    auto model = stack_->model();
    const size_t compactions = model->finished_compactions().size();
    for (const auto& s : gen_->options().shards) {
      auto status = model->compact(worker_->grpc_address(), s.shard_id);
      ASSERT_TRUE(status.ok()) << status.error().to_string();
      ASSERT_EQ(*status, vorn::Success) << "compaction of shard " << s.shard_id;
    }
    ASSERT_TRUE(model->wait_until(
        [&] { return model->finished_compactions().size() >= compactions + gen_->options().shards.size(); }, 90s))
        << tail_of_worker_log();

    stop_worker(SIGINT);
    if (HasFatalFailure()) return;

    OracleInput in = oracle_input();
    in.imported_rows = imported_rows_;
    EXPECT_EQ(in.import_frags.size(), imported_rows_.empty() ? 0u : 1u);
    OracleRules rules;
    rules.split_files = split_files_;
    uint64_t repeats = 0;
    for (const auto& [path, n] : in.repeated_paths) {
      repeats += n;
      rules.repeat_allowed.insert(path);
    }
    EXPECT_LE(repeats, applied_faults_) << "a frag path came again without a lost answer to explain it";
    const CdcModel m = gen_->snapshot();
    auto oracle = Oracle::create({stack_->s3_endpoint(), S3rver::kAccessKey, S3rver::kSecretKey, kFragBucket,
                                  (dir_.path() / "oracle").string()});
    ASSERT_TRUE(oracle.ok()) << oracle.error().to_string();
    const OracleReport report = (*oracle)->check(in, m, rules);
    std::printf("%s\nsplit files:", report.summary().c_str());
    for (const auto& f : split_files_) std::printf(" %s", f.c_str());
    std::printf("\n");
    EXPECT_TRUE(report.ok()) << report.summary();
    for (const ShardRecord& s : in.shards) {
      EXPECT_GE(s.registrations.size(), steps.size()) << "shard " << s.shard_id << " was cut too seldom";
    }

    // No secret in any log of the stack or the worker (the worker's config
    // file holds it, and is no log).
    std::vector<std::filesystem::path> logs = files_below(stack_->dir());
    std::erase_if(logs, [](const std::filesystem::path& p) {
      const std::string ext = p.extension().string();
      return ext != ".log" && ext != ".txt";
    });
    for (const auto& p : stack_->log_files()) logs.push_back(p);
    logs.push_back(worker_->log());
    const auto hits = find_secrets(logs, secrets_);
    EXPECT_TRUE(hits.empty()) << describe_hits(hits);
  }

  TempDir dir_{"vorn-fault"};
  std::unique_ptr<LocalStack> stack_;
  std::unique_ptr<CdcGenerator> gen_;
  std::unique_ptr<WorkerProcess> worker_;
  size_t leader_ = 0;
  std::set<std::string> split_files_;
  uint64_t applied_faults_ = 0;
  std::vector<NamedSecret> secrets_;
  std::vector<ImportedRow> imported_rows_;
  // Failure counters at the end of the last phase or window, and which
  // worker process they were read from.
  CounterValues mark_;
  uint64_t worker_life_ = 0;
  uint64_t mark_life_ = 0;
  std::vector<std::pair<std::string, CounterValues>> phase_rises_;
};

TEST_F(FaultRun, CiSequence) {
  const auto steps = ci_fault_sequence();
  std::printf("fault schedule: %s\n", describe_schedule(steps).c_str());
  run_and_judge(steps);
}

TEST_F(FaultRun, SeededSchedule) {
  const char* on = std::getenv("VORN_FAULT_LONG");
  if (on == nullptr || std::string(on) != "1") GTEST_SKIP() << "long run: set VORN_FAULT_LONG=1";
  const uint64_t seed = fault_seed_from_env();
  const auto steps = random_fault_schedule(seed, 12);
  std::printf("fault seed=%llu (VORN_FAULT_SEED), schedule: %s\n", static_cast<unsigned long long>(seed),
              describe_schedule(steps).c_str());
  std::fflush(stdout);
  run_and_judge(steps);
}

}  // namespace
}  // namespace vorn::testing::e2e
