// The fault runs' own tools: a schedule that a seed replays, a secret grep
// that cannot pass by reading nothing, and a stop that ends a child which
// ignores it, with the lines that show how far its stop got.

#include "testing/e2e/fault_driver.h"

#include <signal.h>

#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/etcd/child_process.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::testing::e2e {
namespace {

using ::testing::ElementsAre;
using std::chrono::milliseconds;

TEST(FaultSchedule, TheCiSequenceHasEveryKindOnceWithShortOutages) {
  const auto steps = ci_fault_sequence();
  std::set<FaultKind> kinds;
  milliseconds total{0};
  for (const auto& s : steps) {
    // insert() reports false in second for a kind already in the set, which is how a repeat shows.
    EXPECT_TRUE(kinds.insert(s.kind).second) << fault_kind_name(s.kind) << " twice";
    EXPECT_LE(s.outage, milliseconds(3000)) << "CI outages are a few seconds";
    total += s.outage + s.settle;
  }
  EXPECT_EQ(kinds.size(), std::size(kAllFaultKinds));
  // The present sequence has 13500 ms of outages and 14000 ms of settles, 27500 ms together, so
  // there is room for more steps. Time the stack needs to restart is not in this sum.
  EXPECT_LE(total, milliseconds(60'000));
}

// Asks for 60 s, above kMaxOutage, so that the clamp is exercised along with the replay.
TEST(FaultSchedule, ASeedReplaysItsScheduleAndOutagesStayBounded) {
  const auto a = random_fault_schedule(42, 200, std::chrono::seconds(60));
  const auto b = random_fault_schedule(42, 200, std::chrono::seconds(60));
  EXPECT_EQ(describe_schedule(a), describe_schedule(b));
  EXPECT_NE(describe_schedule(a), describe_schedule(random_fault_schedule(43, 200, std::chrono::seconds(60))));
  std::set<FaultKind> kinds;
  for (const auto& s : a) {
    kinds.insert(s.kind);
    EXPECT_GE(s.outage, milliseconds(500));
    EXPECT_LE(s.outage, kMaxOutage) << "asked for 60 s, capped at 30 s";
    EXPECT_GE(s.settle, milliseconds(1000));
    EXPECT_LE(s.settle, milliseconds(4000));
  }
  // The seed is fixed, so the same 200 draws come up in each run and this cannot fail by chance.
  EXPECT_EQ(kinds.size(), std::size(kAllFaultKinds)) << "200 draws reach every kind";
  // The empty settle values do not appear in the expected text, which names only the kind and the
  // outage.
  EXPECT_EQ(describe_schedule({{FaultKind::kPlaxRestart, milliseconds(1500), {}},
                               {FaultKind::kWorkerSigkill, milliseconds(700), {}}}),
            "plax_restart(1500ms) worker_sigkill(700ms)");
}

TEST(SecretGrep, FindsEverySecretByNameAndNeverPassesOnAnUnreadableLog) {
  TempDir dir("vorn-fault-grep");
  std::filesystem::create_directories(dir / "worker");
  {
    // Each stream is a temporary that is flushed and closed at the end of its statement, so the
    // files are complete before they are searched.
    std::ofstream(dir / "stack.log") << "starting\naccess=AK secret=SK-123\nok\n";
    std::ofstream(dir / "worker" / "worker.log") << "import from http://x/?sig=URL-SECRET-9\nnothing\n";
    std::ofstream(dir / "worker" / "clean.log") << "secret_key=<redacted>\n";
  }
  const auto files = files_below(dir.path());
  // One file lies at the top and two in the subfolder, so a count of 3 shows that the listing
  // descends.
  ASSERT_EQ(files.size(), 3u);
  // The entry with the empty value must add nothing; a plain find() of an empty string would match
  // on every line.
  const std::vector<NamedSecret> secrets = {{"s3 secret key", "SK-123"}, {"import url secret", "URL-SECRET-9"},
                                            {"empty", ""}};
  const auto hits = find_secrets(files, secrets);
  // One hit from stack.log and one from worker.log. The file with the redacted key gives none, as
  // only planted values are looked for, not words such as "secret".
  ASSERT_EQ(hits.size(), 2u);
  // The order of the hits follows the sorted paths: "stack.log" sorts before the folder "worker".
  EXPECT_EQ(hits[0].file, (dir / "stack.log").string());
  EXPECT_EQ(hits[0].line, 2u);
  EXPECT_EQ(hits[0].secret_name, "s3 secret key");
  EXPECT_EQ(hits[1].secret_name, "import url secret");
  EXPECT_EQ(describe_hits(hits).find("SK-123"), std::string::npos) << "the report never repeats a secret";
  const auto missing = find_secrets({dir / "gone.log"}, secrets);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].secret_name, "unreadable log");
  EXPECT_TRUE(files_below(dir / "none").empty());
}

// Waits about 5 s at most, in 500 tries of 10 ms. The file is opened anew on each try because the
// child is still writing to it.
bool log_has(const std::filesystem::path& file, std::string_view text) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST(BoundedStop, AChildIgnoringTheStopIsKilledAndTheOutcomeCarriesItsProgress) {
  TempDir dir("vorn-fault-stop");
  const auto log = dir / "child.log";
  auto child = ChildProcess::spawn(
      {"sh", "-c",
       "trap '' INT; echo starting; echo 'Stopping...'; echo 'Shutdown still waiting: shard_id=3, still "
       "unregistered=2'; echo ready; while true; do sleep 0.1; done"},
      log);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  // The script prints "ready" last, so by then its trap is set and all its lines are in the log. A
  // signal sent earlier could end the shell before it ignores SIGINT.
  ASSERT_TRUE(log_has(log, "ready"));
  const StopOutcome out = bounded_stop(*child, SIGINT, milliseconds(400), log);
  EXPECT_FALSE(out.stopped);
  EXPECT_GE(out.took, milliseconds(400));
  // SIGKILL cannot be trapped or ignored, so it ends the child whatever the script does; the code
  // is 128 + 9 = 137.
  EXPECT_EQ(out.exit_code, 128 + SIGKILL);
  // "starting" is missing because it comes before the first stop line; "ready" is there because
  // everything after that line is kept, whatever it says.
  EXPECT_THAT(out.progress, ElementsAre("Stopping...", "Shutdown still waiting: shard_id=3, still unregistered=2",
                                        "ready"));
  EXPECT_FALSE(child->running());
}

TEST(BoundedStop, AChildThatStopsWithinTheBoundReportsItsExitCode) {
  TempDir dir("vorn-fault-stop");
  const auto log = dir / "child.log";
  auto child = ChildProcess::spawn({"sh", "-c", "trap 'echo bye; exit 0' INT; echo ready; while true; do sleep 0.05; done"},
                                   log);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  ASSERT_TRUE(log_has(log, "ready"));
  // The shell runs its trap once the current short sleep is over, so the generous bound is not
  // used up; it only leaves room for a slow machine.
  const StopOutcome out = bounded_stop(*child, SIGINT, milliseconds(10'000), log);
  EXPECT_TRUE(out.stopped);
  EXPECT_EQ(out.exit_code, 0);
  // The log is read for progress only after the bound has passed, so an orderly stop leaves this
  // empty.
  EXPECT_TRUE(out.progress.empty());
  // With no stop line at all, the last lines stand in.
  EXPECT_THAT(stop_progress_lines(log, 1), ElementsAre("bye"));
}

// What the worker's /metrics looks like: failure series of counters come
// out, successes, gauges and histograms (whose bucket labels hold no
// failure word, but whose family name might) do not.
constexpr std::string_view kMetricsText = R"(# HELP vorn_writer_frag_operation_count frag operations
# TYPE vorn_writer_frag_operation_count counter
vorn_writer_frag_operation_count{type="flush_success"} 12
vorn_writer_frag_operation_count{type="upload_fail"} 3
vorn_writer_frag_operation_count{type="submit_fail"} 0
# TYPE vorn_writer_cdc_operation_count counter
vorn_writer_cdc_operation_count{type="get_object_succ"} 40
vorn_writer_cdc_operation_count{type="get_object_other_err"} 2
vorn_writer_cdc_operation_count{type="get_object_timeout"} 1 1700000000000
vorn_writer_cdc_operation_count{type="get_object_no_such_key"} 7
# TYPE quaro_plax_reconnect_total counter
quaro_plax_reconnect_total{type="failure"} 5
quaro_plax_reconnect_total{type="try_connect"} 9
# TYPE request_errors counter
request_errors_total{path="/a b"} 4
# TYPE interrupt_count counter
interrupt_count 6
# TYPE pending_failures gauge
pending_failures 8
# TYPE op_timeout_seconds histogram
op_timeout_seconds_bucket{le="0.5"} 1
op_timeout_seconds_count 1
not a sample line
)";

// The text holds near misses: "interrupt_count" has the letters "err" but not as a word,
// "pending_failures" is a gauge, and the op_timeout_seconds samples belong to a histogram. The
// series at 0 is still expected, and the sample with a timestamp must give 1.
TEST(FailCounters, OnlyFailureSeriesOfCountersAreTaken) {
  const CounterValues got = fail_counters(kMetricsText);
  const CounterValues want = {
      {R"(quaro_plax_reconnect_total{type="failure"})", 5},
      {R"(request_errors_total{path="/a b"})", 4},
      {R"(vorn_writer_cdc_operation_count{type="get_object_other_err"})", 2},
      {R"(vorn_writer_cdc_operation_count{type="get_object_timeout"})", 1},
      {R"(vorn_writer_frag_operation_count{type="submit_fail"})", 0},
      {R"(vorn_writer_frag_operation_count{type="upload_fail"})", 3},
  };
  EXPECT_EQ(got, want);
}

// Series a goes from 1 to 4 and rises by 3, b falls, c stays, and d is new and counts from 0, so
// it rises by 2.
TEST(FailCounters, RisesCountNewSeriesFromZeroAndIgnoreFallsAndStills) {
  const CounterValues before = {{"a", 1}, {"b", 5}, {"c", 2}};
  const CounterValues after = {{"a", 4}, {"b", 3}, {"c", 2}, {"d", 2}};
  EXPECT_EQ(counter_rises(before, after), (CounterValues{{"a", 3}, {"d", 2}}));
  // The order is certain because CounterValues is a std::map, sorted by series name.
  EXPECT_EQ(describe_rises(counter_rises(before, after)), "a +3, d +2");
  EXPECT_EQ(describe_rises({}), "-");
}

}  // namespace
}  // namespace vorn::testing::e2e
