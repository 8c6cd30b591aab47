// What the fault runs of the whole node share, apart from the stack itself:
// the schedule of faults (one fixed sequence for CI, a seeded random one for
// long runs), the secret grep over every log, and a stop that is bounded
// (a worker that does not stop under a dead peer is killed and the run fails
// with the stop's progress lines instead of hanging).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorn::testing {
class ChildProcess;
}

namespace vorn::testing::e2e {

enum class FaultKind {
  kS3Restart,               // s3rver stopped, restarted on its port and data folder
  kMetaErrors,              // UnknownError, TryAgain, then gRPC UNAVAILABLE answers
  kMetaRestart,             // the meta front stopped and restarted on its port
  kLeaderChangeOldStopped,  // a second front wins the election; the old one is stopped
  kLeaderChangeOldFailing,  // a second front wins; the old one stays up answering errors
  kPlaxRestart,             // the placement service stopped and restarted on its port
  kWorkerSigint,            // orderly stop of the worker, then a restart
  kWorkerSigkill,           // the worker killed, then a restart
};

inline constexpr FaultKind kAllFaultKinds[] = {
    FaultKind::kS3Restart,    FaultKind::kMetaErrors,   FaultKind::kMetaRestart,  FaultKind::kLeaderChangeOldStopped,
    FaultKind::kLeaderChangeOldFailing, FaultKind::kPlaxRestart, FaultKind::kWorkerSigint, FaultKind::kWorkerSigkill,
};

// "s3_restart", "meta_errors", ... (stable: logs and test names use them).
std::string_view fault_kind_name(FaultKind kind);

// Whether the fault ends the worker process (so the shards come back from
// their last registered watermark, and one split file may repeat rows).
bool fault_stops_worker(FaultKind kind);

// One fault: how long the peer stays down (or errs), and how long the
// generator writes on a healthy stack before the next fault.
struct FaultStep {
  FaultKind kind = FaultKind::kS3Restart;
  std::chrono::milliseconds outage{0};
  std::chrono::milliseconds settle{0};
};

// No outage is longer than this.
inline constexpr std::chrono::milliseconds kMaxOutage{30'000};

// Every kind once, in a fixed order, with outages of a few seconds: the CI
// run.
std::vector<FaultStep> ci_fault_sequence();

// `steps` faults drawn from `seed` (every kind equally likely, outages from
// 500 ms up to `max_outage`, at most kMaxOutage; settles of 1 to 4 s). The
// same seed gives the same schedule on every machine.
std::vector<FaultStep> random_fault_schedule(uint64_t seed, size_t steps,
                                             std::chrono::milliseconds max_outage = std::chrono::seconds(8));

// The seed of a long run: VORN_FAULT_SEED when set (decimal), else one drawn
// from the clock. The caller prints it, so a failing run can be replayed.
uint64_t fault_seed_from_env();

// "s3_restart(2000ms) meta_errors(1500ms) ...".
std::string describe_schedule(const std::vector<FaultStep>& steps);

// A secret the run planted, under a name that may be printed.
struct NamedSecret {
  std::string name;   // "s3 secret key", never the value
  std::string value;
};

// Where a secret was found. The line is never kept: printing it would
// print the secret.
struct SecretHit {
  std::string file;
  size_t line = 0;  // 1-based
  std::string secret_name;
};

// Every regular file below `dir` (recursively), sorted; none when `dir` is
// missing.
std::vector<std::filesystem::path> files_below(const std::filesystem::path& dir);

// Every line of `files` holding a secret's value. Empty values are skipped
// (they would match everything). An unreadable file is a hit of its own
// with secret_name "unreadable log", so a grep that read nothing cannot pass.
std::vector<SecretHit> find_secrets(const std::vector<std::filesystem::path>& files,
                                    const std::vector<NamedSecret>& secrets);

// "file:line holds the <name>" lines, one per hit.
std::string describe_hits(const std::vector<SecretHit>& hits);

// The last `max_lines` lines of `log_file` that tell how a stop is going:
// from the first stop line ("Stopping", "is stopping", "Shutdown") on, or,
// with none, the file's last lines.
std::vector<std::string> stop_progress_lines(const std::filesystem::path& log_file, size_t max_lines = 40);

struct StopOutcome {
  bool stopped = false;            // ended by itself within the bound
  std::optional<int> exit_code;    // as ChildProcess reports it (128 + signal)
  std::chrono::milliseconds took{0};
  // Set when it had to be killed: the stop's progress lines from its log.
  std::vector<std::string> progress;
};

// Sends `signal` to the child and waits at most `bound` for it to end. Past
// the bound it is killed (SIGKILL, by its pid) and the outcome carries the
// progress lines of `log_file`. The child has ended however this returns.
StopOutcome bounded_stop(ChildProcess& child, int signal, std::chrono::milliseconds bound,
                         const std::filesystem::path& log_file);

// ---- failure counters of the worker's /metrics ----

// Counter values by series ("name{labels}" as the text writes it).
using CounterValues = std::map<std::string, double>;

// The failure series of a Prometheus text exposition: every sample of a
// family declared "counter" whose name or one of whose label values has a
// word (split at anything but a letter or digit) starting with "fail", or
// being "err", "error", "errors", "timeout" or "timeouts". So
// `..._frag_operation_count{type="upload_fail"}` and
// `..._reconnect_total{type="failure"}` are in, `{type="flush_success"}` and
// histograms are not. Malformed lines are skipped.
CounterValues fail_counters(std::string_view prometheus_text);

// The series of `after` that stand higher than in `before` (a series missing
// there counts from 0), each with its rise.
CounterValues counter_rises(const CounterValues& before, const CounterValues& after);

// "name{labels} +rise, ..." ("-" for none).
std::string describe_rises(const CounterValues& rises);

// The body of a 200 answer to "GET `path`" from 127.0.0.1:`port` (HTTP/1.1,
// the length its Content-Length gives), within `bound`.
base::Result<std::string> http_get_local(int port, std::string_view path, std::chrono::milliseconds bound);

}  // namespace vorn::testing::e2e
