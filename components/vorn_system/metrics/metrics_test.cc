/*
 * Tests for the allocator collector and the text dump. ParkedThreads supplies live threads whose
 * counters hold still, so sums computed in a test can be compared exactly with what the collector
 * reports. The dump tests feed hand-built families to dump_families(), and the last one sends the
 * default registry's text through promtool when that tool is installed.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <vector>

#include "quaro_alloc/mallctl.h"
#include "quaro_alloc/thread_memory.h"
#include "vorn_system/metrics/allocator_metrics.h"
#include "vorn_system/metrics/dump.h"
#include "vorn_system/prometheus/metric_vec.h"
#include "vorn_system/prometheus/registry.h"
#include "vorn_system/thread/thread.h"

namespace vorn::system::metrics {
namespace {

namespace prom = prometheus;

// Wrapped threads that stay alive (and idle, so their counters hold still)
// until released.
class ParkedThreads {
 public:
  void start(const std::string& name) {
    start_with(thread::StdThreadBuildWrapper::spawn_wrapper(thread::ThreadBuilder{}.with_name(name),
                                                            [this] { park(); }));
  }
  // A thread outside the wrapper, without a name, that registers itself.
  void start_unnamed_registered() {
    // Registration has to happen on the new thread and before park(), so that the thread is
    // already visible to the collector when start_with() returns.
    start_with(thread_runtime::spawn({}, [this] {
      quaro_alloc::add_thread_memory_accessor();
      park();
      quaro_alloc::remove_thread_memory_accessor();
    }));
  }
  void start_with(base::Result<thread::JoinHandle> h) {
    // A failed assertion returns from this function only; no handle is stored then, so nothing
    // waits for a thread that never started.
    ASSERT_TRUE(h.ok());
    handles_.push_back(std::move(*h));
    std::unique_lock lock(mu_);
    // Each parked thread adds one to ready_, so after the third start this waits for 3. Start
    // threads before release_all(), which empties handles_ but leaves ready_ as it is.
    cv_.wait(lock, [&] { return ready_ == handles_.size(); });
  }
  void release_all() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    // Joined without the lock: a parked thread must take mu_ again to leave its wait, so holding
    // it here would deadlock.
    for (auto& h : handles_) h.join();
    // Emptying the list lets the destructor call release_all() again without joining a thread
    // twice.
    handles_.clear();
  }
  // Also covers a test that returns early on a failed ASSERT, whose threads would otherwise stay
  // parked.
  ~ParkedThreads() { release_all(); }

 private:
  void park() {
    std::unique_lock lock(mu_);
    ++ready_;
    // The starter and the parked threads wait on the same condition variable, so notify_one could
    // wake a parked thread and leave the starter asleep.
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }

  // Guards ready_ and released_. handles_ is used only by the thread that starts and releases the
  // others.
  std::mutex mu_;
  std::condition_variable cv_;
  size_t ready_ = 0;
  bool released_ = false;
  std::vector<thread::JoinHandle> handles_;
};

// Looks a sample up by label position, type first and thread_name second, as create() declares
// them. An absent series gives nullopt, which keeps it distinct from a value of 0.
std::optional<double> value_of(const prom::MetricFamily& f, const std::string& type,
                               const std::string& thread_name) {
  for (const auto& m : f.metrics) {
    if (m.labels.size() == 2 && m.labels[0].value == type && m.labels[1].value == thread_name) {
      return m.value;
    }
  }
  return std::nullopt;
}

TEST(AllocatorMetrics, TrimThreadName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"worker-12", "worker"}, {"tso-worker", "tso-worker"}, {"123", ""},
               {"plaxmonitor-0", "plaxmonitor"}, {"<unknown>", "<unknown>"}, {"a1-b2", "a1-b"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(trim_thread_name(c.in), c.out) << c.in;
}

TEST(AllocatorMetrics, FamiliesPerThreadNameAndLabelsNeverRemoved) {
  auto collector = AllocStatsCollector::create("vorn");
  ASSERT_TRUE(collector.ok());
  auto descs = (*collector)->desc();
  ASSERT_EQ(descs.size(), 4u);
  EXPECT_EQ(descs[0].fq_name, "vorn_allocator_stats");
  EXPECT_EQ(descs[1].fq_name, "vorn_allocator_thread_stats");
  EXPECT_EQ(descs[2].fq_name, "vorn_allocator_thread_allocation");
  EXPECT_EQ(descs[3].fq_name, "vorn_allocator_arena_count");
  EXPECT_EQ(descs[2].help, "The allocation statistic for threads.");

  // Two groups, so that the scan thread can end while the workers stay alive.
  ParkedThreads workers, scan;
  // worker-1 and worker-2 both trim to "worker" and must come out as one summed series.
  workers.start("worker-1");
  workers.start("worker-2");
  workers.start("7");
  workers.start_unnamed_registered();
  scan.start("scan-3");

  // Expected sums from the counters of the idle threads.
  std::map<std::string, uint64_t> alloc;
  // Uses the same trimming and summing as collect(). The two readings agree because the parked
  // threads allocate nothing in between.
  quaro_alloc::for_each_thread_memory([&](const quaro_alloc::ThreadMemorySample& s) {
    alloc[std::string(trim_thread_name(s.thread_name))] += s.allocated.value_or(0);
  });
  auto fams = (*collector)->collect();
  ASSERT_EQ(fams.size(), 4u);
  const auto& thread_alloc = fams[2];
  EXPECT_EQ(thread_alloc.name, "vorn_allocator_thread_allocation");
  // An empty optional never equals a number, so this also fails when the series is missing.
  EXPECT_EQ(value_of(thread_alloc, "alloc", "worker"), static_cast<double>(alloc["worker"]));
  EXPECT_TRUE(value_of(thread_alloc, "dealloc", "worker").has_value());
  EXPECT_TRUE(value_of(thread_alloc, "alloc", "").has_value());  // the thread named 7
  EXPECT_TRUE(value_of(thread_alloc, "alloc", "<unknown>").has_value());
  EXPECT_TRUE(fams[1].metrics.empty());  // no thread owns an arena
  if (quaro_alloc::linked_mallctl() != nullptr) {
    EXPECT_GT(*value_of(thread_alloc, "alloc", "worker"), 0.0);
    EXPECT_EQ(fams[0].metrics.size(), 8u);
  }

  std::optional<double> scan_before = value_of(thread_alloc, "alloc", "scan");
  // Without this check, two missing series would compare equal below and the test would pass for
  // nothing.
  ASSERT_TRUE(scan_before.has_value());
  // Joins the thread, so it is gone before the second collect().
  scan.release_all();
  auto after = (*collector)->collect();
  EXPECT_EQ(value_of(after[2], "alloc", "scan"), scan_before);  // kept from the last gather
  workers.release_all();
}

TEST(Dump, SimplifyDropsZeroCountersAndEmptyHistograms) {
  // Each sample is written as {labels, value, histogram}. The histogram here has one bucket with
  // bound 1.0 and no observations.
  std::vector<prom::MetricFamily> fams = {
      {"zero_total", "Zeros", prom::MetricType::kCounter, {{{{"a", "x"}}, 0.0, {}}}},
      {"mixed_total", "Mixed", prom::MetricType::kCounter,
       {{{{"a", "x"}}, 0.0, {}}, {{{"a", "y"}}, 2.0, {}}}},
      {"idle_seconds", "Idle", prom::MetricType::kHistogram, {{{}, 0.0, {{{1.0, 0}}, 0, 0.0}}}},
      {"level", "Level", prom::MetricType::kGauge, {{{}, 0.0, {}}}},
  };
  std::string full = dump_families(fams, false);
  EXPECT_NE(full.find("zero_total{a=\"x\"} 0\n"), std::string::npos);
  EXPECT_NE(full.find("idle_seconds_count 0\n"), std::string::npos);
  // zero_total disappears along with its header lines, mixed_total keeps only its sample of 2, and
  // the gauge stays although it is 0.
  EXPECT_EQ(dump_families(fams, true),
            "# HELP mixed_total Mixed\n"
            "# TYPE mixed_total counter\n"
            "mixed_total{a=\"y\"} 2\n"
            "# HELP level Level\n"
            "# TYPE level gauge\n"
            "level 0\n");
}

TEST(Dump, EncoderFailureKeepsEarlierText) {
  std::vector<prom::MetricFamily> fams = {
      {"good", "Good", prom::MetricType::kGauge, {{{}, 1.0, {}}}},
      {"", "No name", prom::MetricType::kGauge, {{{}, 1.0, {}}}},
  };
  // Encoding fails at the second family; the text already written for the first must survive.
  EXPECT_EQ(dump_families(fams, false), "# HELP good Good\n# TYPE good gauge\ngood 1\n");
}

// Runs promtool over `text`; returns its exit status and output.
std::pair<int, std::string> promtool_check(const std::string& text) {
  std::string dir = ::testing::TempDir();
  std::string in = dir + "/hg_metrics.txt", out = dir + "/hg_promtool.out";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(in) << text;
  // The time limit keeps a hanging promtool from blocking the test run. Errors go to the same file
  // as normal output, so the caller sees both.
  std::string cmd = "timeout 30 promtool check metrics < " + in + " > " + out + " 2>&1";
  int status = std::system(cmd.c_str());
  std::ifstream o(out);
  std::string output((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
  // -1 stands for a command that did not exit normally, such as one ended by a signal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(Dump, DefaultRegistryTextPassesPromtool) {
  if (std::system("command -v promtool > /dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  auto collector = AllocStatsCollector::create("vorn");
  ASSERT_TRUE(collector.ok());
  // dump() reads the default registry, so the collectors must be registered there to show up in
  // the text.
  ASSERT_TRUE(prom::register_default(*collector).ok());
  // The quotes and backslash in this help text, and the quote, backslash and newline in the path
  // label below, exercise the encoder's escaping.
  auto requests = prom::IntCounterVec::create(
      {"vorn", "", "test_requests_total", "Requests with \"quotes\" and \\ backslash"}, {"path"});
  auto latency = prom::HistogramVec::create({"vorn", "", "test_latency_seconds", "Latency"}, {"op"});
  ASSERT_TRUE(requests.ok() && latency.ok());
  (*requests)->with_label_values({"/a\"b\\c\nd"}).inc();
  (*latency)->with_label_values({"get"}).observe(0.02);
  ASSERT_TRUE(prom::register_default(*requests).ok());
  ASSERT_TRUE(prom::register_default(*latency).ok());

  ParkedThreads threads;
  threads.start("tso-worker");
  threads.start("worker-1");
  // Taken while the threads are still parked, so that their names are among those collected.
  std::string text = dump(false);
  threads.release_all();

  // Exit 1 is a parse error. Exit 3 lists lint findings; the one allowed is
  // the "_count" suffix of vorn_allocator_arena_count, a name fixed for
  // dashboards that read it.
  auto [status, output] = promtool_check(text);
  if (status == 3) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      // The space ends the metric name, so a finding about a longer name with this prefix does not
      // slip through.
      EXPECT_TRUE(line.starts_with("vorn_allocator_arena_count ")) << line;
    }
  } else {
    EXPECT_EQ(status, 0) << output << "\n---\n" << text;
  }
  // "tso-worker" ends in a letter, so trimming leaves it whole.
  EXPECT_NE(text.find("vorn_allocator_thread_allocation{type=\"alloc\",thread_name=\"tso-worker\"}"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("vorn_allocator_thread_stats"), std::string::npos);  // never has a metric
  if (quaro_alloc::linked_mallctl() != nullptr) {
    EXPECT_NE(text.find("vorn_allocator_stats{type=\"fragmentation\"}"), std::string::npos);
    EXPECT_NE(text.find("# TYPE vorn_allocator_arena_count gauge\nvorn_allocator_arena_count "),
              std::string::npos);
  }
}

}  // namespace
}  // namespace vorn::system::metrics
