#include "testing/e2e/fault_driver.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "testing/etcd/child_process.h"

namespace vorn::testing::e2e {

using std::chrono::milliseconds;

std::string_view fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::kS3Restart:
      return "s3_restart";
    case FaultKind::kMetaErrors:
      return "meta_errors";
    case FaultKind::kMetaRestart:
      return "meta_restart";
    case FaultKind::kLeaderChangeOldStopped:
      return "leader_change_old_stopped";
    case FaultKind::kLeaderChangeOldFailing:
      return "leader_change_old_failing";
    case FaultKind::kPlaxRestart:
      return "plax_restart";
    case FaultKind::kWorkerSigint:
      return "worker_sigint";
    case FaultKind::kWorkerSigkill:
      return "worker_sigkill";
  }
  return "unknown";
}

bool fault_stops_worker(FaultKind kind) {
  return kind == FaultKind::kWorkerSigint || kind == FaultKind::kWorkerSigkill;
}

std::vector<FaultStep> ci_fault_sequence() {
  // Short outages: each is long enough for the worker to notice (a failed
  // call, a broken stream, a missed heartbeat answer) and for the retries to
  // ride it out, and short enough that the whole run stays well inside CI's
  // budget.
  return {
      {FaultKind::kS3Restart, milliseconds(2000), milliseconds(1500)},
      {FaultKind::kMetaErrors, milliseconds(1500), milliseconds(1500)},
      {FaultKind::kMetaRestart, milliseconds(2000), milliseconds(1500)},
      {FaultKind::kPlaxRestart, milliseconds(2000), milliseconds(1500)},
      {FaultKind::kLeaderChangeOldStopped, milliseconds(2000), milliseconds(2000)},
      {FaultKind::kLeaderChangeOldFailing, milliseconds(2000), milliseconds(2000)},
      {FaultKind::kWorkerSigint, milliseconds(1000), milliseconds(2000)},
      {FaultKind::kWorkerSigkill, milliseconds(1000), milliseconds(2000)},
  };
}

std::vector<FaultStep> random_fault_schedule(uint64_t seed, size_t steps, milliseconds max_outage) {
  std::mt19937_64 rng(seed);
  const int64_t top = std::clamp<int64_t>(max_outage.count(), 500, kMaxOutage.count());
  const uint64_t kinds = std::size(kAllFaultKinds);
  std::vector<FaultStep> out;
  out.reserve(steps);
  // Plain modulo arithmetic on the engine's output, not the standard
  // distributions: those may differ between library versions, and a seed
  // must replay the same schedule everywhere.
  for (size_t i = 0; i < steps; ++i) {
    FaultStep s;
    s.kind = kAllFaultKinds[rng() % kinds];
    s.outage = milliseconds(500 + static_cast<int64_t>(rng() % static_cast<uint64_t>(top - 500 + 1)));
    s.settle = milliseconds(1000 + static_cast<int64_t>(rng() % 3001));
    out.push_back(s);
  }
  return out;
}

uint64_t fault_seed_from_env() {
  if (const char* v = std::getenv("VORN_FAULT_SEED"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const unsigned long long seed = std::strtoull(v, &end, 10);
    if (end != nullptr && *end == '\0') return seed;
  }
  return static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

std::string describe_schedule(const std::vector<FaultStep>& steps) {
  std::string out;
  for (const FaultStep& s : steps) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}({}ms)", fault_kind_name(s.kind), s.outage.count());
  }
  return out;
}

std::vector<std::filesystem::path> files_below(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<SecretHit> find_secrets(const std::vector<std::filesystem::path>& files,
                                    const std::vector<NamedSecret>& secrets) {
  std::vector<SecretHit> hits;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      hits.push_back({file.string(), 0, "unreadable log"});
      continue;
    }
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
      ++n;
      for (const NamedSecret& s : secrets) {
        if (!s.value.empty() && line.find(s.value) != std::string::npos) {
          hits.push_back({file.string(), n, s.name});
        }
      }
    }
  }
  return hits;
}

std::string describe_hits(const std::vector<SecretHit>& hits) {
  std::string out;
  for (const SecretHit& h : hits) out += fmt::format("{}:{} holds the {}\n", h.file, h.line, h.secret_name);
  return out;
}

std::vector<std::string> stop_progress_lines(const std::filesystem::path& log_file, size_t max_lines) {
  std::ifstream in(log_file, std::ios::binary);
  std::vector<std::string> all;
  std::string line;
  std::optional<size_t> first_stop;
  while (std::getline(in, line)) {
    if (!first_stop && (line.find("Stopping") != std::string::npos || line.find("is stopping") != std::string::npos ||
                        line.find("Shutdown") != std::string::npos)) {
      first_stop = all.size();
    }
    all.push_back(std::move(line));
  }
  size_t from = first_stop.value_or(0);
  if (all.size() - from > max_lines) from = all.size() - max_lines;
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

StopOutcome bounded_stop(ChildProcess& child, int signal, milliseconds bound, const std::filesystem::path& log_file) {
  StopOutcome out;
  const auto start = std::chrono::steady_clock::now();
  if (child.pid() > 0) ::kill(child.pid(), signal);
  out.exit_code = child.wait(bound);
  out.took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  if (out.exit_code) {
    out.stopped = true;
    return out;
  }
  out.progress = stop_progress_lines(log_file);
  // Killed by its pid, at once (a stop that hangs may well hang on SIGTERM
  // too): nothing else on the machine is touched.
  ::kill(child.pid(), SIGKILL);
  out.exit_code = child.wait(std::chrono::seconds(10));
  if (!out.exit_code) out.exit_code = child.stop(milliseconds(0));
  return out;
}

}  // namespace vorn::testing::e2e
