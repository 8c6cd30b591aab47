// The whole pipeline's indexing speed beside the raw engine's, on one machine:
//
//   pipeline_bench [--s3 fast|s3rver] [--worker <binary>] [--stages] [--rounds N] <corpus file>
//                  <indexing threads> <shards> [max rows] [rows per object]
//
// The corpus is index_bench's ("id<TAB>text" lines, bench/make_index_corpus.sh);
// max rows 0 (or none) takes every line.
// Before the clock starts, every line becomes one INSERT (handle = the id,
// one text column) in CDC objects in the S3 peer, shards taking lines in
// turn. The peer is the local stack's s3rver, or with `--s3 fast` an
// in-memory one (fast_s3.h) that cannot be what sets the pace. `--worker`
// runs another worker binary (an older build, to compare side by side).
// AddShard goes out once the worker has sent its first heartbeat and its
// gRPC port listens. The clock runs from the AddShard calls until each shard
// has every row it was sent in registered fragments or its last object
// registered as its watermark, whichever comes first (each shard's line
// says which): fetch, decode, index, cut, upload and register, on the sample
// configuration's cut limits and budget. The wait gives up when the worker
// ends, when nothing new is registered for 5 minutes or after 30 minutes;
// then, and when AddShard fails (its answer or transport error and the
// worker's error line), the bench keeps the logs in a folder it names and
// exits with 1.
//
// `--stages` has the worker log its per-stage times (it inherits VORN_LOG,
// extended here) and prints each shard's table of them, up to the last cut
// before the tail.
//
// The worker's peak RSS (VmHWM) and its CPU seconds over the timed stretch
// are reported beside the rates, and beside the RSS what its allocator says
// it held (allocated, resident, retained; sampled from the status server's
// metrics every 50 ms), so that RSS can be read against the bytes in use.
//
// The reference feeds the same documents, built with the shard's schema,
// into one IndexWriter with the same threads and budget, in the same runs of
// 64, up to its commit. With several shards a second reference runs one such
// engine per shard at once, each on that shard's rows: the most the shards'
// pipelines could add up to on the same cores.
//
// Rounds: the reference moves between runs as much as the node does (one
// engine with four threads read from 713k to 905k rows/s on one machine), so
// a node's run and its reference beside each other say little alone. Each
// of N rounds (--rounds, 3 by default, for every shape) runs the node, on a
// fresh stack and worker, then the reference; each round prints its lines.
// The last line gives the medians over the rounds of the node's rate before
// the tail (the whole run's when a round had no fragment before its tail)
// and of the reference's (one engine with the shard's threads, or with
// several shards as many engines side by side), their ratio, the mean of
// the rounds' ratios, the median peak RSS and each round's pair. The line
// before it names the shape's aim: 4 shards x 1 thread at least 85 % of the
// engines side by side at the mean of five rounds (--rounds 5); 1 shard x 4
// threads at least 80 % of one engine with four threads at the median; 1 x
// 1: the peak RSS on 4 MiB rows (rows4m.txt 1 1 0 8) at most 1.5 times that
// on small rows (prose5.txt 1 1), two runs' medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "fast_s3.h"
#include "testing/e2e/fault_driver.h"
#include "testing/local_stack/local_stack.h"
#include "testing/ports/ports.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_shard/utils/schema/frag_index.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_shard/writer/fulmex_doc.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBudget = 128ull << 20;  // the sample configuration's index_mem_budget

int fail(const std::string& what) {
  std::fprintf(stderr, "pipeline_bench: %s\n", what.c_str());
  return 1;
}

// The run's folder goes when the bench ends, so a failed run's logs (the
// worker's, etcd's, the campaign's) are copied to a folder of their own
// that stays: its path, or why nothing could be kept.
std::string keep_logs(const std::vector<std::filesystem::path>& logs) {
  std::string kept = (std::filesystem::temp_directory_path() / "pipeline-bench-logs.XXXXXX").string();
  if (::mkdtemp(kept.data()) == nullptr) return "(no folder for the logs could be made)";
  std::string out;
  for (const auto& log : logs) {
    // The folder above names the log (".../worker/worker.log", ".../etcd/etcd.log").
    const std::string name = log.parent_path().filename().string() + "-" + log.filename().string();
    std::error_code ec;
    std::filesystem::copy_file(log, std::filesystem::path(kept) / name, ec);
    if (ec) out += fmt::format("\n  {} not kept: {}", log.string(), ec.message());
  }
  return kept + out;
}

struct Row {
  std::string handle;
  std::string text;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What the bench reads of a /proc stat file.
struct ProcStat {
  std::string name;             // the command (thread) name
  double cpu_seconds = 0;       // user plus system
  long long minor_faults = 0;   // pages touched first since they were mapped or given back
};

// A /proc stat file's fields above; nullopt when unreadable.
std::optional<ProcStat> read_stat(const std::string& path) {
  std::ifstream in(path);
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The fields after the command name, which may hold spaces, closed by ')'.
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  ProcStat out{stat.substr(open + 1, close - open - 1)};
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 10) out.minor_faults = std::stoll(field);
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      out.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
      return out;
    }
  }
  return std::nullopt;
}

// User plus system CPU seconds of process `pid` so far, from /proc; -1 when unreadable.
double cpu_seconds(pid_t pid) {
  auto stat = read_stat(fmt::format("/proc/{}/stat", pid));
  return stat ? stat->cpu_seconds : -1;
}

// Minor page faults of process `pid` so far, from /proc; -1 when
// unreadable. What an allocator that gives pages back early costs shows
// here first, and unlike CPU seconds it hardly moves with the load.
long long minor_faults(pid_t pid) {
  auto stat = read_stat(fmt::format("/proc/{}/stat", pid));
  return stat ? stat->minor_faults : -1;
}

// The size that line `key` ("VmRSS:", "VmHWM:") of process `pid`'s
// /proc status gives, in MB (kB / 1024); -1 when unreadable.
double status_mb(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return -1;
}

// The worker's CPU seconds by thread group (the thread name without its
// trailing number: the runtime threads, the indexing threads of every
// fragment, the blocking pool), summed over a run from samples taken every
// 200 ms. Indexing threads live as long as their fragment, so one reading at
// the end would miss most of them; a thread's time after its last sample is
// lost, at most 200 ms of it.
class ThreadGroupCpu {
 public:
  explicit ThreadGroupCpu(pid_t pid) : pid_(pid), sampler_([this](std::stop_token stop) { loop(stop); }) {}
  ~ThreadGroupCpu() { stop(); }

  void stop() {
    if (!sampler_.joinable()) return;
    sampler_.request_stop();
    sampler_.join();
    sample();
  }

  // "group=seconds ..." by falling CPU time.
  std::string report() const {
    std::map<std::string, double> by_group;
    for (const auto& [tid, seen] : threads_) by_group[seen.group] += seen.last - seen.first;
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [group, secs] : by_group) order.emplace_back(secs, group);
    std::sort(order.rbegin(), order.rend());
    std::string out;
    for (const auto& [secs, group] : order) {
      if (secs >= 0.01) out += fmt::format(" {}={:.2f}", group, secs);
    }
    return out;
  }

 private:
  struct Seen {
    std::string group;
    double first = 0;
    double last = 0;
  };

  void loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  void sample() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid_), ec)) {
      auto stat = read_stat((e.path() / "stat").string());
      if (!stat) continue;
      const std::string tid = e.path().filename().string();
      auto [it, fresh] = threads_.try_emplace(tid);
      if (fresh) {
        std::string group = stat->name;
        while (!group.empty() && group.back() >= '0' && group.back() <= '9') group.pop_back();
        while (!group.empty() && group.back() == '-') group.pop_back();
        it->second.group = group.empty() ? stat->name : group;
        // A thread first seen after the start counts from zero: it began
        // within the run.
        it->second.first = started_ ? 0 : stat->cpu_seconds;
      }
      it->second.last = stat->cpu_seconds;
    }
    started_ = true;
  }

  pid_t pid_;
  bool started_ = false;
  std::map<std::string, Seen> threads_;  // by thread id; only the sampler touches it until stop()
  std::jthread sampler_;
};

// The worker's resident set and its allocator's own figures, sampled every
// 50 ms until stop(): the peak of each, and the bytes in use at the sample
// where the resident set peaked. In use is the allocator's allocated bytes
// plus the engine's own mappings (vorn_engine_mapped_bytes: its arena pages
// and largest buffers, which it maps beside the allocator). Short peaks
// between two samples are missed, so the peaks read low, those in use the
// most (they move fastest).
class MemorySampler {
 public:
  struct Peaks {
    double rss_mb = 0;
    double allocated_mb = 0;
    double active_mb = 0;
    double resident_mb = 0;  // the allocator's own count of its resident pages
    double retained_mb = 0;
    double engine_mapped_mb = 0;
    double in_use_mb = 0;  // allocated + engine_mapped, at one sample
    double in_use_at_peak_rss_mb = 0;
    int samples = 0;
  };

  MemorySampler(pid_t pid, int status_port)
      : pid_(pid), port_(status_port), sampler_([this](std::stop_token stop) { loop(stop); }) {}
  ~MemorySampler() { stop(); }

  Peaks stop() {
    if (sampler_.joinable()) {
      sampler_.request_stop();
      sampler_.join();
    }
    return peaks_;
  }

 private:
  // The gauge `vorn_allocator_stats{type="<type>"}` of a metrics text, in MB; -1 when absent.
  static double gauge_mb(const std::string& text, std::string_view type) {
    return series_mb(text, fmt::format("\nvorn_allocator_stats{{type=\"{}\"}} ", type));
  }
  static double series_mb(const std::string& text, const std::string& series) {
    const size_t at = text.find(series);
    if (at == std::string::npos) return -1;
    return std::strtod(text.c_str() + at + series.size(), nullptr) / 1048576.0;  // as VmRSS kB / 1024
  }

  void loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void sample() {
    const double rss = status_mb(pid_, "VmRSS:");
    auto text = vorn::testing::e2e::http_get_local(port_, "/metrics", std::chrono::milliseconds(2000));
    if (rss < 0 || !text.ok()) return;
    const double allocated = gauge_mb(*text, "allocated");
    if (allocated < 0) return;
    const double engine = std::max(0.0, series_mb(*text, "\nvorn_engine_mapped_bytes "));
    ++peaks_.samples;
    if (rss > peaks_.rss_mb) {
      peaks_.rss_mb = rss;
      peaks_.in_use_at_peak_rss_mb = allocated + engine;
    }
    peaks_.engine_mapped_mb = std::max(peaks_.engine_mapped_mb, engine);
    peaks_.in_use_mb = std::max(peaks_.in_use_mb, allocated + engine);
    peaks_.allocated_mb = std::max(peaks_.allocated_mb, allocated);
    peaks_.active_mb = std::max(peaks_.active_mb, gauge_mb(*text, "active"));
    peaks_.resident_mb = std::max(peaks_.resident_mb, gauge_mb(*text, "resident"));
    peaks_.retained_mb = std::max(peaks_.retained_mb, gauge_mb(*text, "retained"));
  }

  pid_t pid_;
  int port_;
  Peaks peaks_;  // only the sampler touches it until stop()
  std::jthread sampler_;
};

// The per-stage table of each shard: the stage sums the worker logged after
// the last cut before the tail (its last line but one; the last with one
// line only), in milliseconds and as a share of the time they cover.
std::string stage_table(const std::filesystem::path& log_path, size_t shards) {
  std::ifstream in(log_path);
  std::vector<std::vector<std::string>> lines(shards);
  const std::string marker = " stages after docs=";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    for (size_t s = 0; s < shards; ++s) {
      if (line.find(fmt::format("/s_{} stages", s + 1)) != std::string::npos) lines[s].push_back(line);
    }
  }
  // Stage names in the order of the first line seen, with each shard's values.
  std::vector<std::string> names;
  std::vector<std::map<std::string, double>> values(shards);
  std::vector<std::string> docs(shards, "-");
  for (size_t s = 0; s < shards; ++s) {
    if (lines[s].empty()) continue;
    const std::string& line = lines[s].size() >= 2 ? lines[s][lines[s].size() - 2] : lines[s].back();
    const size_t d = line.find(marker) + marker.size();
    docs[s] = line.substr(d, line.find(' ', d) - d);
    std::istringstream fields(line.substr(line.find("(ms): ") + 6));
    for (std::string field; fields >> field;) {
      const size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = field.substr(0, eq);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      values[s][name] = std::strtod(field.c_str() + eq + 1, nullptr);
    }
  }
  if (names.empty()) return "stages: none logged (the worker logs them at debug under vorn_shard::writer::stages)\n";
  std::string out = "stages (ms, and % of the span; summed over the stage's threads, so decode and finalize can pass 100 %):\n";
  out += fmt::format("{:<22}", "stage");
  for (size_t s = 0; s < shards; ++s) out += fmt::format(" | shard {:<14}", s + 1);
  out += "\n";
  out += fmt::format("{:<22}", "docs");
  for (size_t s = 0; s < shards; ++s) out += fmt::format(" | {:>20}", docs[s]);
  out += "\n";
  for (const std::string& name : names) {
    out += fmt::format("{:<22}", name);
    for (size_t s = 0; s < shards; ++s) {
      const double span = values[s].count("span") ? values[s]["span"] : 0;
      const double v = values[s].count(name) ? values[s][name] : 0;
      out += name == "span" ? fmt::format(" | {:>12.1f}        ", v)
                            : fmt::format(" | {:>12.1f} {:>5.0f} %", v, span > 0 ? 100.0 * v / span : 0.0);
    }
    out += "\n";
  }
  return out;
}

// The peak resident set (VmHWM) of `pid` in MB; -1 when unreadable.
double peak_rss_mb(pid_t pid) { return status_mb(pid, "VmHWM:"); }

// The raw engine on rows first, first + stride, ... of `rows`: the seconds
// from the first document to the commit, or a negative value on failure.
double reference_seconds(const std::vector<Row>& rows, size_t first, size_t stride, size_t threads,
                         const std::filesystem::path& folder) {
  namespace schema = vorn::shard::utils::schema;
  using vorn::shard::writer::FulmexDoc;
  using vorn::shard::writer::RawDoc;
  const vorn::AddShardRequest shard = vorn::testing::text_shard(1, "a", "z", "cdc", "p/", "frags", "f");
  auto meta = schema::IndexMeta::create(shard.table_info(), shard.index_info());
  if (!meta.ok()) return fail(meta.error().to_string()), -1;
  auto s = meta->build_index_schema();
  if (!s.ok()) return fail(s.error().to_string()), -1;
  auto fields = vorn::shard::writer::DocFields::resolve(*s, meta->index_columns(), meta->pk_columns());
  if (!fields.ok()) return fail(fields.error().to_string()), -1;
  std::filesystem::create_directories(folder);
  auto index = fulmex::index::Index::create_in_dir(folder, *s);
  if (!index.ok()) return fail(index.error().to_string()), -1;
  auto writer = schema::create_index_writer(std::move(*index), threads, kBudget, folder.string());
  if (!writer.ok()) return fail(writer.error().to_string()), -1;
  const auto start = Clock::now();
  uint64_t version = 1;
  // Runs of 64, as the fragment writer hands them over: the engine's own
  // best feeding, so the pipeline is measured against its fastest use.
  std::vector<fulmex::document::CompactDoc> run;
  auto send_run = [&]() -> bool {
    if (run.empty()) return true;
    auto added = (*writer)->add_documents(std::move(run));
    run = {};
    if (!added.ok()) return fail(added.error().to_string()), false;
    return true;
  };
  for (size_t i = first; i < rows.size(); i += stride) {
    RawDoc raw;
    raw.handle = rows[i].handle;
    raw.index_column_values = {{2, rows[i].text}};
    raw.pk_column_values = {{1, std::to_string(i + 1)}};
    raw.version = version;
    auto doc = FulmexDoc::create(raw.handle, version++, raw, *fields);
    if (!doc.ok()) return fail(doc.error().to_string()), -1;
    run.push_back(std::move(doc->doc));
    if (run.size() == 64 && !send_run()) return -1;
  }
  if (!send_run()) return -1;
  auto committed = (*writer)->commit();
  if (!committed.ok()) return fail(committed.error().to_string()), -1;
  const double secs = seconds_since(start);
  (void)(*writer)->wait_merging_threads();
  return secs;
}

// `engines` raw engines at once, each on the rows one shard takes (shard s
// takes lines s, s + engines, ...), each with `threads` indexing threads and
// its own budget: what the engine alone does with the shards' work on these
// cores. Rows/s over the slowest engine's time, or a negative value on
// failure.
double reference(const std::vector<Row>& rows, size_t threads, size_t engines, const std::filesystem::path& folder) {
  std::vector<double> secs(engines, -1);
  {
    std::vector<std::jthread> running;
    for (size_t e = 0; e < engines; ++e) {
      running.emplace_back([&, e] {
        secs[e] = reference_seconds(rows, e, engines, threads, folder / fmt::format("e{}", e));
      });
    }
  }
  const double slowest = *std::max_element(secs.begin(), secs.end());
  if (*std::min_element(secs.begin(), secs.end()) < 0) return -1;
  return static_cast<double>(rows.size()) / slowest;
}

// One run of the node (a stack, the S3 peer and the worker of their own,
// started and stopped here), its lines printed.
struct NodeRun {
  double seconds = 0;
  double rows_per_s = 0;              // the whole run, its tail included
  double before_tail_rows_per_s = 0;  // 0: no fragment came before the tail
  double peak_rss_mb = 0;
  double cpu_seconds = 0;
};

struct RunOptions {
  std::string peer;
  bool stages = false;
  std::filesystem::path worker_binary;
  size_t threads = 0;
  size_t shards = 0;
  size_t per_object = 0;
};

// 0 with `out` filled, or 1 having printed why (the logs kept).
int run_node(const RunOptions& o, const std::vector<Row>& rows, uint64_t text_bytes, const std::filesystem::path& dir,
             NodeRun& out) {
  const std::string& peer = o.peer;
  const bool stages = o.stages;
  const size_t threads = o.threads, shards = o.shards, per_object = o.per_object;
  vorn::testing::LocalStackOptions options;
  options.dir = dir / "stack";
  options.worker_binary = o.worker_binary;
  auto started = vorn::testing::LocalStack::start(options);
  if (!started.ok()) return fail(started.error().to_string());
  auto& stack = **started;
  auto model = stack.model();
  std::unique_ptr<vorn::bench::FastS3> fast;
  if (peer == "fast") fast = std::make_unique<vorn::bench::FastS3>();

  // Shard s takes lines s, s + shards, ...; each CDC object holds per_object of them.
  std::vector<std::string> last_key(shards);
  std::vector<uint64_t> sent(shards, 0);
  std::vector<vorn::AddShardRequest> requests;
  const auto put_start = Clock::now();
  for (size_t s = 0; s < shards; ++s) {
    const std::string prefix = fmt::format("t_1/s_{}/", s + 1);
    requests.push_back(vorn::testing::text_shard(s + 1, "a", "z", "cdc", prefix, "frags", fmt::format("t_1/s_{}", s + 1)));
    std::string body;
    uint64_t seq = 0;
    size_t in_object = 0;
    auto flush = [&]() -> bool {
      if (in_object == 0) return true;
      last_key[s] = vorn::testing::cdc_object_key(prefix, ++seq);
      if (fast) {
        fast->put("cdc", last_key[s], body);
      } else if (auto put = stack.put_object("cdc", last_key[s], body); !put.ok()) {
        fail(put.error().to_string());
        return false;
      }
      body.clear();
      in_object = 0;
      return true;
    };
    for (size_t i = s; i < rows.size(); i += shards) {
      body += vorn::testing::cdc_line("INSERT", rows[i].handle, static_cast<int64_t>(i + 1), rows[i].text, i + 1);
      body += '\n';
      ++sent[s];
      if (++in_object == per_object && !flush()) return 1;
    }
    if (!flush()) return 1;
  }
  const double put_seconds = seconds_since(put_start);

  vorn::testing::WorkerOptions wo = stack.worker_options();
  if (fast) wo.s3_endpoint = fast->endpoint();
  wo.index_num_threads = static_cast<int>(threads);
  wo.index_mem_budget = "128MiB";
  wo.index_flush_interval = "3s";
  wo.index_flush_size_limit = "32MiB";
  wo.cdc_s3_flush_interval = "5s";
  // The status server stays on, so a CPU profile can be taken during the run.
  if (stages) {
    const char* given = std::getenv("VORN_LOG");
    const std::string filter =
        std::string(given && *given ? given : "info") + ",vorn_shard::writer::stages=debug";
    ::setenv("VORN_LOG", filter.c_str(), 1);
  }
  vorn::testing::WorkerProcess worker(wo);
  if (auto s = worker.start(); !s.ok()) return fail(s.error().to_string());
  if (!worker.wait_for_line("Running...", 60s)) return fail("the worker did not run:\n" + worker.log_text());
  std::printf("status server: http://127.0.0.1:%d (worker log %s)\n", wo.status_port, worker.log().c_str());
  std::fflush(stdout);
  // What a meta service waits for before it hands a node shards: its first
  // heartbeat. And the gRPC port itself: "Running..." comes once the server
  // task is spawned, and the server binds on a blocking-pool thread after
  // that, so an AddShard sent at once can find the port closed.
  if (!model->wait_until([&] { return model->heartbeats(0) > 0 || !worker.running(); }, 60s) ||
      model->heartbeats(0) == 0) {
    return fail(fmt::format("no heartbeat from the worker {}; worker log kept in {}",
                            worker.running() ? "within 60 s" : "before it ended", keep_logs(stack.log_files())));
  }
  if (!vorn::testing::wait_for_port(wo.grpc_port, 60s)) {
    return fail(fmt::format("the worker's gRPC port {} did not listen within 60 s; worker log kept in {}", wo.grpc_port,
                            keep_logs(stack.log_files())));
  }

  // When each fragment arrives: the tail after the last size cut is the age
  // cut's wait (index_flush_interval, checked on the writer's 3 s tick).
  std::mutex arrivals_mu;
  std::vector<std::pair<double, uint64_t>> arrivals;
  auto start = Clock::now();
  model->set_listener([&](const vorn::testing::RegisteredFragment& f) {
    std::lock_guard lock(arrivals_mu);
    arrivals.emplace_back(seconds_since(start), f.meta.property().count());
  });
  start = Clock::now();
  const double cpu_at_start = cpu_seconds(worker.pid());
  const long long faults_at_start = minor_faults(worker.pid());
  ThreadGroupCpu thread_cpu(worker.pid());
  MemorySampler memory(worker.pid(), wo.status_port);
  for (const auto& r : requests) {
    auto added = model->add_shard_rpc(worker.grpc_address(), r);
    if (added.ok() && *added == vorn::Success) continue;
    std::string status = added.ok() ? "answered " + vorn::ErrorCode_Name(*added) : added.error().to_string();
    std::string why;
    // The handler logs its error before it answers; the line may still be on its way to the file.
    if (added.ok() && worker.wait_for_line("add_shard=", 10s)) {
      std::istringstream log(worker.log_text());
      for (std::string line; std::getline(log, line);) {
        if (line.find("add_shard=") != std::string::npos) why += "\n  " + line;
      }
    }
    if (why.empty()) why = added.ok() ? " (the worker logged no add_shard error)" : " (no answer came)";
    return fail(fmt::format("AddShard of shard {} failed: {}; the worker's error:{}\nworker log kept in {}",
                            r.shard().shard_id(), status, why, keep_logs(stack.log_files())));
  }
  // A shard is done with whichever comes first: every row it was sent in a
  // registered fragment, or its last object registered as a watermark.
  // Neither alone always comes: when a size cut falls on an object's last
  // row, the object's end goes to the next fragment, which then holds no
  // document and is never cut, so that watermark is never registered; and
  // rows that share a handle are one document.
  struct Seen {
    uint64_t docs = 0;
    size_t fragments = 0;
    std::string watermark;
  };
  auto seen_of = [&](size_t s) {
    Seen seen;
    for (const auto& f : model->fragments(s + 1)) {
      seen.docs += f.meta.property().count();
      ++seen.fragments;
    }
    seen.watermark = model->watermark(s + 1);
    return seen;
  };
  auto done_by = [&](size_t s, const Seen& seen) -> const char* {
    const bool every_row = seen.docs >= sent[s];
    const bool last_object = seen.watermark == last_key[s];
    if (every_row && last_object) return "every row registered, and the last object as the watermark";
    if (every_row) return "every row registered, not the last object as the watermark";
    if (last_object) return "the last object registered as the watermark, not every row";
    return nullptr;
  };
  std::vector<double> done_at(shards, -1);
  auto all_done = [&] {
    bool all = true;
    for (size_t s = 0; s < shards; ++s) {
      if (done_at[s] >= 0) continue;
      if (done_by(s, seen_of(s)) == nullptr) {
        all = false;
      } else {
        done_at[s] = seconds_since(start);
      }
    }
    return all;
  };
  // Bounds: a run whose worker died or stopped registering ends soon; the
  // age cut (index_flush_interval) comes within seconds of a fragment's first row.
  constexpr auto kWaitBound = std::chrono::minutes(30);
  constexpr auto kQuietBound = std::chrono::minutes(5);
  std::string gave_up;
  {
    size_t registered = 0;
    auto last_news = Clock::now();
    while (!model->wait_until(all_done, 1s)) {
      if (const size_t now = model->registrations().size(); now != registered) {
        registered = now;
        last_news = Clock::now();
      }
      if (!worker.running()) {
        gave_up = "the worker ended";
      } else if (Clock::now() - start >= kWaitBound) {
        gave_up = "30 minutes passed";
      } else if (Clock::now() - last_news >= kQuietBound) {
        gave_up = "nothing new was registered for 5 minutes";
      }
      if (!gave_up.empty()) break;
    }
  }
  const double secs = seconds_since(start);
  const double worker_cpu = cpu_seconds(worker.pid()) - cpu_at_start;
  const long long worker_faults = minor_faults(worker.pid()) - faults_at_start;
  thread_cpu.stop();
  const MemorySampler::Peaks mem = memory.stop();
  const double worker_rss = peak_rss_mb(worker.pid());
  for (size_t s = 0; s < shards; ++s) {
    const Seen seen = seen_of(s);
    const char* by = done_by(s, seen);
    std::printf("shard %zu: %s after %.1f s: %llu of %llu rows in %zu fragments, watermark %s (last object %s)\n", s + 1,
                by ? by : "NOT DONE", done_at[s] >= 0 ? done_at[s] : secs, static_cast<unsigned long long>(seen.docs),
                static_cast<unsigned long long>(sent[s]), seen.fragments,
                seen.watermark.empty() ? "none" : seen.watermark.c_str(),
                last_key[s].empty() ? "none" : last_key[s].c_str());
  }
  std::fflush(stdout);
  if (!gave_up.empty()) {
    return fail(fmt::format("stopped waiting: {}; worker log kept in {}", gave_up, keep_logs(stack.log_files())));
  }
  uint64_t docs = 0;
  size_t frags = 0;
  for (size_t s = 0; s < shards; ++s) {
    for (const auto& f : model->fragments(s + 1)) {
      docs += f.meta.property().count();
      ++frags;
    }
  }
  model->set_listener({});
  std::string arrived;
  // The rate before the tail: each shard's last fragment waits for the age
  // cut, a fixed wait that a short corpus makes look like a slow pipeline.
  double before_tail_docs = 0, before_tail_secs = 0;
  {
    std::lock_guard lock(arrivals_mu);
    for (const auto& [at, count] : arrivals) arrived += fmt::format(" {:.1f}s:{}", at, count);
    for (size_t i = 0; i + shards < arrivals.size(); ++i) {
      before_tail_docs += static_cast<double>(arrivals[i].second);
      before_tail_secs = arrivals[i].first;
    }
  }
  worker.interrupt_and_wait(60s);
  worker.kill();
  const std::string stage_log = stages ? stage_table(worker.log(), shards) : std::string();
  stack.stop();

  const double rows_per_s = static_cast<double>(rows.size()) / secs;
  std::printf("threads=%zu shards=%zu rows=%zu docs_registered=%llu fragments=%zu objects_put_seconds=%.1f s3=%s\n",
              threads, shards, rows.size(), static_cast<unsigned long long>(docs), frags, put_seconds, peer.c_str());
  std::printf("worker_peak_rss_mb=%.1f worker_cpu_seconds=%.2f worker_cores_busy=%.2f\n", worker_rss, worker_cpu,
              worker_cpu / secs);
  std::printf("worker_cpu_seconds_by_thread_group:%s\n", thread_cpu.report().c_str());
  std::printf(
      "worker_sampled_peaks_mb: rss=%.1f allocated=%.1f active=%.1f allocator_resident=%.1f retained=%.1f "
      "engine_mapped=%.1f in_use=%.1f (in use at the rss peak %.1f; %d samples)\n",
      mem.rss_mb, mem.allocated_mb, mem.active_mb, mem.resident_mb, mem.retained_mb, mem.engine_mapped_mb,
      mem.in_use_mb, mem.in_use_at_peak_rss_mb, mem.samples);
  std::printf("worker_peak_rss_over_peak_in_use=%.2f worker_minor_faults=%lld\n",
              mem.in_use_mb > 0 ? worker_rss / mem.in_use_mb : 0.0, worker_faults);
  std::printf("pipeline_seconds=%.2f pipeline_rows_per_s=%.0f pipeline_mb_per_s=%.2f\n", secs, rows_per_s,
              text_bytes / 1e6 / secs);
  std::printf("fragments_at (seconds:docs):%s\n", arrived.c_str());
  if (stages) std::printf("%s", stage_log.c_str());
  std::fflush(stdout);
  if (docs != rows.size()) {
    return fail(fmt::format("{} documents registered for {} rows (rows that share a handle are one document)", docs,
                            rows.size()));
  }
  out.seconds = secs;
  out.rows_per_s = rows_per_s;
  out.before_tail_rows_per_s = before_tail_secs > 0 ? before_tail_docs / before_tail_secs : 0;
  out.peak_rss_mb = worker_rss;
  out.cpu_seconds = worker_cpu;
  return 0;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: pipeline_bench [--s3 fast|s3rver] [--worker <binary>] [--stages] [--rounds N] <corpus file> <indexing threads> <shards> "
      "[max rows] [rows per object]";
  std::string peer = "s3rver";
  bool stages = false;
  int rounds = 3;
  std::filesystem::path worker_binary = WORKER_BIN;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--s3" && i + 1 < argc) {
      peer = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--stages") {
      stages = true;
    } else if (a == "--worker" && i + 1 < argc) {
      worker_binary = argv[++i];
    } else {
      args.push_back(a);
    }
  }
  if (args.size() < 3 || args.size() > 5 || (peer != "fast" && peer != "s3rver")) return fail(kUsage);
  const std::filesystem::path corpus = args[0];
  const size_t threads = std::strtoull(args[1].c_str(), nullptr, 10);
  const size_t shards = std::strtoull(args[2].c_str(), nullptr, 10);
  size_t max_rows = args.size() > 3 ? std::strtoull(args[3].c_str(), nullptr, 10) : 0;
  if (max_rows == 0) max_rows = SIZE_MAX;
  const size_t per_object = args.size() > 4 ? std::strtoull(args[4].c_str(), nullptr, 10) : 10000;
  if (threads == 0 || shards == 0 || per_object == 0) return fail("threads, shards and rows per object must be > 0");
  if (rounds < 1) return fail("--rounds must be at least 1");

  std::vector<Row> rows;
  uint64_t text_bytes = 0;
  {
    std::ifstream in(corpus, std::ios::binary);
    if (!in) return fail("cannot open " + corpus.string());
    for (std::string line; rows.size() < max_rows && std::getline(in, line);) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      rows.push_back({line.substr(0, tab), line.substr(tab + 1)});
      text_bytes += line.size() + 1;
    }
  }

  RunOptions run{peer, stages, worker_binary, threads, shards, per_object};
  std::vector<double> node_rates, node_whole_rates, ref_rates, rss;
  bool every_round_before_tail = true;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d of %d: the node\n", round, rounds);
    std::fflush(stdout);
    // Each round in a folder of its own, gone before the next: the
    // reference engines' indexes and the stack's files are hundreds of MB.
    vorn::testing::TempDir dir("pipeline-bench");
    NodeRun node;
    if (run_node(run, rows, text_bytes, dir.path(), node) != 0) return 1;
    std::printf("round %d of %d: the reference\n", round, rounds);
    std::fflush(stdout);
    const double ref = reference(rows, threads, 1, dir / "reference");
    if (ref < 0) return 1;
    // With several shards, as many engines at once beside it: the rate the
    // shards' pipelines could add up to at most on these cores.
    const double side_by_side = shards > 1 ? reference(rows, threads, shards, dir / "side_by_side") : ref;
    if (side_by_side < 0) return 1;
    std::printf("engine_rows_per_s=%.0f pipeline_share=%.0f%%\n", ref, 100.0 * node.rows_per_s / ref);
    if (shards > 1) {
      std::printf(
          "engines_side_by_side=%zu engines_side_by_side_rows_per_s=%.0f (%.2f x one engine) pipeline_share=%.0f%%\n",
          shards, side_by_side, side_by_side / ref, 100.0 * node.rows_per_s / side_by_side);
    }
    if (node.before_tail_rows_per_s > 0) {
      const double steady = node.before_tail_rows_per_s;
      std::printf("before_tail_rows_per_s=%.0f before_tail_share=%.0f%% (all but each shard's last fragment)\n", steady,
                  100.0 * steady / ref);
      if (shards > 1) std::printf("before_tail_share_of_side_by_side=%.0f%%\n", 100.0 * steady / side_by_side);
    }
    std::fflush(stdout);
    every_round_before_tail = every_round_before_tail && node.before_tail_rows_per_s > 0;
    node_rates.push_back(node.before_tail_rows_per_s);
    node_whole_rates.push_back(node.rows_per_s);
    ref_rates.push_back(side_by_side);
    rss.push_back(node.peak_rss_mb);
  }

  // The rounds' figures: the node's rate before the tail (the whole run's
  // when a round had no fragment before its tail) against its reference,
  // one engine with the shard's threads or, with several shards, as many
  // engines side by side.
  if (!every_round_before_tail) node_rates = node_whole_rates;
  const char* node_figure = every_round_before_tail ? "before_tail" : "whole_run";
  const std::string ref_name = shards > 1 ? fmt::format("{}_engines_side_by_side", shards)
                                          : fmt::format("one_engine_{}_threads", threads);
  std::string each;
  double share_sum = 0;
  for (size_t r = 0; r < node_rates.size(); ++r) {
    const double share = 100.0 * node_rates[r] / ref_rates[r];
    share_sum += share;
    each += fmt::format("{}{:.0f}/{:.0f}={:.0f}%", r == 0 ? "" : " ", node_rates[r], ref_rates[r], share);
  }
  const double node_median = median_of(node_rates), ref_median = median_of(ref_rates);
  const double share = 100.0 * node_median / ref_median;
  const double mean_share = share_sum / static_cast<double>(node_rates.size());
  // Each shape's aim, on the figure it is read at.
  if (shards > 1 && threads == 1) {
    std::printf("aim %zu shards x 1 thread: mean share >= 85%% at five rounds: %.0f%% over %d rounds: %s%s\n", shards,
                mean_share, rounds, mean_share >= 85 ? "met" : "MISSED",
                rounds == 5 ? "" : " (read it with --rounds 5)");
  } else if (shards == 1 && threads > 1) {
    std::printf("aim 1 shard x %zu threads: median share >= 80%%: %.0f%%: %s\n", threads, share,
                share >= 80 ? "met" : "MISSED");
  } else if (shards == 1 && threads == 1) {
    std::printf("aim 1 shard x 1 thread: the median worker_peak_rss_mb on 4 MiB rows (rows4m.txt 1 1 0 8) <= 1.5 x "
                "that on small rows (prose5.txt 1 1): this run's is %.1f\n",
                median_of(rss));
  }
  std::printf("median of %d rounds: node_%s_rows_per_s=%.0f reference_%s_rows_per_s=%.0f share=%.0f%% "
              "(mean share %.0f%%; worker_peak_rss_mb=%.1f; rounds node/reference: %s)\n",
              rounds, node_figure, node_median, ref_name.c_str(), ref_median, share, mean_share, median_of(rss),
              each.c_str());
  return 0;
}
