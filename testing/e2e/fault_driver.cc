/*
 * Supplies the parts of a fault run that need no running stack: lists of timed faults, a search of
 * log files for planted secrets, a stop that cannot wait without end, and a comparison of failure
 * counters. The functions keep no shared state and are joined by the values they pass on.
 * files_below gives the paths that find_secrets reads, and describe_hits prints the result. A
 * metrics body such as http_get_local returns goes through fail_counters, and two such maps go to
 * counter_rises and then describe_rises. A schedule is plain data here; carrying out its faults is
 * left to the caller.
 */
#include "testing/e2e/fault_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "testing/etcd/child_process.h"

namespace vorn::testing::e2e {

using std::chrono::milliseconds;

// The switch has no default, so a compiler with switch warnings on can point at a kind added to
// the enum but not named here.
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
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

bool fault_stops_worker(FaultKind kind) {
  return kind == FaultKind::kWorkerSigint || kind == FaultKind::kWorkerSigkill;
}

// A new fault kind needs an entry here as well as in kAllFaultKinds, since the test compares the
// two counts. The two kinds that end the worker come after all the outages of its peers.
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

// The standard fixes the output of mt19937_64 for a given seed. Each step takes three draws in the
// order kind, outage, settle, so adding, dropping or swapping a draw changes what every known seed
// replays.
std::vector<FaultStep> random_fault_schedule(uint64_t seed, size_t steps, milliseconds max_outage) {
  std::mt19937_64 rng(seed);
  // A maximum below 500 ms is raised to 500, which makes the modulus below 1 and every outage
  // exactly 500 ms. A request for 60 s is cut to 30000.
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
    // The + 1 makes the top value reachable: with a maximum of 8000 ms the remainder runs from 0
    // to 7500, and the outage from 500 to 8000.
    s.outage = milliseconds(500 + static_cast<int64_t>(rng() % static_cast<uint64_t>(top - 500 + 1)));
    s.settle = milliseconds(1000 + static_cast<int64_t>(rng() % 3001));
    out.push_back(s);
  }
  return out;
}

uint64_t fault_seed_from_env() {
  if (const char* v = std::getenv("VORN_FAULT_SEED"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    // The whole string must be a number: "12ab" leaves end at the 'a', so the value is ignored and
    // the clock gives the seed.
    const unsigned long long seed = std::strtoull(v, &end, 10);
    if (end != nullptr && *end == '\0') return seed;
  }
  return static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

// The settle times are left out of the text, so two schedules that differ only in them read the
// same.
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
  // The error_code overloads make a missing folder an empty result instead of an exception.
  if (!std::filesystem::is_directory(dir, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting keeps reports the same from run to run.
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
        // A secret gives at most one hit per line however often it occurs there, while two
        // different secrets on one line give two hits.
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
      // Taken before the push below, so this is the index of the stop line itself and the result
      // includes it.
      first_stop = all.size();
    }
    all.push_back(std::move(line));
  }
  size_t from = first_stop.value_or(0);
  // The newest lines win when there are too many: with 100 lines, a first stop line at index 20
  // and a limit of 40, 80 lines remain, so from moves to 60.
  if (all.size() - from > max_lines) from = all.size() - max_lines;
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

StopOutcome bounded_stop(ChildProcess& child, int signal, milliseconds bound, const std::filesystem::path& log_file) {
  StopOutcome out;
  const auto start = std::chrono::steady_clock::now();
  // To kill(), a pid of 0 or below means a group of processes, not one child, so no signal is sent
  // then.
  if (child.pid() > 0) ::kill(child.pid(), signal);
  out.exit_code = child.wait(bound);
  // Measured before any SIGKILL, so it covers only the time the child was given to end by itself.
  out.took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  if (out.exit_code) {
    // Says only that the child ended in time. A non-zero exit code counts as stopped too, so
    // callers must look at exit_code as well.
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

namespace {

// Expects a lower-case word. Only "fail" matches as a prefix, which takes in "failed" and
// "failure"; the others must match whole, so "interrupt" is not caught by the "err" inside it.
bool failure_word(std::string_view w) {
  return w.starts_with("fail") || w == "err" || w == "error" || w == "errors" || w == "timeout" || w == "timeouts";
}

bool has_failure_word(std::string_view text) {
  std::string word;
  // Runs one step past the end, where a made-up space closes the last word; without it a text
  // ending in "fail" would be missed.
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : ' ';
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      if (failure_word(word)) return true;
      word.clear();
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

CounterValues fail_counters(std::string_view text) {
  CounterValues out;
  // The transparent comparator allows lookups by string_view without building a string. A family
  // counts only from its TYPE line on, so that line must come before its samples.
  std::set<std::string, std::less<>> counters;  // family names typed counter
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    if (line.front() == '#') {
      // "# TYPE <name> counter"
      if (!line.starts_with("# TYPE ")) continue;
      const std::string_view rest = trim(line.substr(7));
      const size_t sp = rest.find(' ');
      if (sp != std::string_view::npos && trim(rest.substr(sp + 1)) == "counter") {
        counters.emplace(rest.substr(0, sp));
      }
      continue;
    }
    // "<name>[{labels}] <value> [timestamp]"; label values may hold spaces.
    const size_t brace = line.find('{');
    size_t series_end = 0;
    // A brace opens the labels only if it comes before the first space. The series then ends at
    // the last '}', so spaces and braces inside label values do not cut it short.
    if (brace != std::string_view::npos && brace < line.find(' ')) {
      const size_t close = line.rfind('}');
      if (close == std::string_view::npos || close < brace) continue;
      series_end = close + 1;
    } else {
      series_end = line.find(' ');
      if (series_end == std::string_view::npos) continue;
    }
    const std::string_view name = line.substr(0, std::min(brace, series_end));
    std::string_view family = name;
    // A family may be declared without the suffix its samples carry: "request_errors_total" is
    // looked up as "request_errors" once the full name is not found.
    if (!counters.contains(family) && family.ends_with("_total")) family.remove_suffix(6);
    if (!counters.contains(family) || !has_failure_word(line.substr(0, series_end))) continue;
    // Copied into a string because strtod needs a terminating null. Cutting at the next space
    // drops a timestamp, so "1 1700000000000" gives 1.
    std::string value(trim(line.substr(series_end)));
    value = value.substr(0, value.find(' '));
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    if (value.empty() || end == nullptr || *end != '\0') continue;
    // Samples of value 0 are kept too; selecting those that moved is the job of counter_rises.
    out[std::string(line.substr(0, series_end))] = v;
  }
  return out;
}

CounterValues counter_rises(const CounterValues& before, const CounterValues& after) {
  CounterValues out;
  for (const auto& [series, v] : after) {
    const auto it = before.find(series);
    const double was = it == before.end() ? 0 : it->second;
    // A counter that fell, as one does when its process starts again from 0, is left out rather
    // than given as a negative rise.
    if (v > was) out[series] = v - was;
  }
  return out;
}

std::string describe_rises(const CounterValues& rises) {
  if (rises.empty()) return "-";
  std::string out;
  for (const auto& [series, by] : rises) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} +{}", series, by);
  }
  return out;
}

base::Result<std::string> http_get_local(int port, std::string_view path, milliseconds bound) {
  using base::Error;
  using base::ErrorKind;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::from_errno(errno);
  // Closes the socket on each return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::from_errno(errno).context(fmt::format("Connecting to 127.0.0.1:{} failed", port));
  }
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return Error::from_errno(errno).context("Sending the request failed");
  }
  std::string answer;
  std::optional<size_t> body_at;
  size_t length = 0;
  // Until the head has been parsed the length is unknown, so the loop needs body_at first and then
  // that many bytes after it.
  while (!body_at || answer.size() < *body_at + length) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error(ErrorKind::kRemote, fmt::format("GET {} took over {} ms", path, bound.count()));
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(ErrorKind::kIo, fmt::format("GET {}: the answer ended early", path));
    answer.append(buf, static_cast<size_t>(n));
    if (!body_at) {
      // Searches all that has arrived, since the blank line may be split between two reads.
      const size_t end = answer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_at = end + 4;
      std::string head = answer.substr(0, end);
      if (!head.starts_with("HTTP/1.1 200")) {
        return Error(ErrorKind::kRemote, fmt::format("GET {}: {}", path, head.substr(0, head.find('\r'))));
      }
      // Header names are case-insensitive, so the head is lowered before the search.
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The leading line break ties the match to the start of a header line; it and the name with
      // its colon are the 17 characters skipped below.
      const size_t at = head.find("\r\ncontent-length:");
      if (at == std::string::npos) return Error(ErrorKind::kRemote, fmt::format("GET {}: no Content-Length", path));
      length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
  }
  // Drops whatever was received beyond the announced length.
  return answer.substr(*body_at, length);
}

}  // namespace vorn::testing::e2e
