/*
 * Runs a single etcd member as a child process and reports it started only once its health
 * endpoint says so. start() settles the ports and hands over to launch(), which restart() reuses
 * with the same options, so ports and data folder carry over. The ports are owned by turns: the
 * running member has them, and after stop() the two holds do, so launch() has to release the holds
 * before anything binds.
 */
#include "testing/etcd/etcd.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "testing/temp_dir/temp_dir.h"

namespace vorn::testing {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {

// Used both as the member's name and as its key in the initial cluster list; etcd refuses to start
// when the two differ.
constexpr const char* kMemberName = "vorn-test";

// True when GET /health on the client port says the member is healthy. The
// port accepting connections is not enough: the member serves nothing until
// it has elected itself leader.
bool healthy(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // One second for each blocking send or receive, so that a listener that accepts but stays silent
  // can't stall the polling loop in launch().
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr = loopback_address(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // HTTP/1.0 without keep-alive has the server close the connection after its answer, which ends
    // the receive loop below without parsing a length.
    const std::string request = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[1024];
      ssize_t n = 0;
      while (answer.size() < 8192 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, n);
    }
  }
  ::close(fd);
  // A refused connection, a timeout or a short send leaves text without this pair, so each counts
  // as not healthy yet and the caller polls again.
  return answer.find("\"health\":\"true\"") != std::string::npos;
}

// A listener already on the port makes etcd exit, but only after a health
// probe may have reached that other listener; ask the kernel first.
bool port_taken(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // TIME_WAIT of our last run is no owner
  sockaddr_in addr = loopback_address(port);
  // Only EADDRINUSE counts as taken. Other failures, like a failed socket() above, let the launch
  // go on, and etcd's own log then tells what is wrong.
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// Keeps error messages short: a log of 5000 bytes comes back as "..." and its last 2000, a log of
// 2000 or less unchanged.
std::string log_tail(const std::filesystem::path& log) {
  std::string text = read_file(log);
  constexpr size_t kTail = 2000;
  if (text.size() > kTail) text = "..." + text.substr(text.size() - kTail);
  return text;
}

}  // namespace

Result<Etcd> Etcd::start(Options options) {
  if (options.dir.empty()) return Error(ErrorKind::kInvalidInput, "Etcd::start needs a folder for its data");
  // Goes through pointers so that a chosen port is written back into the options; restart() and
  // the URLs then use the same number.
  for (int* port : {&options.client_port, &options.peer_port}) {
    if (*port != 0) continue;
    auto free = free_local_port();
    if (!free.ok()) return std::move(free).error().context("Finding a free port for etcd failed");
    *port = *free;
  }
  // Catches equal ports given by the caller as well as a free port that matches the other one.
  if (options.client_port == options.peer_port) {
    return Error(ErrorKind::kInvalidInput, fmt::format("etcd's client and peer ports are both {}", options.peer_port));
  }
  // From here the local handle owns whatever launch() starts, so an error return also ends the
  // child.
  Etcd etcd(std::move(options));
  if (auto st = etcd.launch(); !st.ok()) return std::move(st).error();
  return etcd;
}

Status Etcd::launch() {
  // Must come before the port check, which would otherwise find this handle's own holds and report
  // the ports as in use.
  client_hold_.release();
  peer_hold_.release();
  for (int port : {options_.client_port, options_.peer_port}) {
    if (port_taken(port)) return Error(ErrorKind::kOther, fmt::format("etcd cannot start: port {} is in use", port));
  }
  const std::string client = client_url();
  const std::string peer = fmt::format("http://127.0.0.1:{}", options_.peer_port);
  const auto log = options_.dir / "etcd.log";
  std::error_code ec;
  std::filesystem::create_directories(options_.dir, ec);
  if (ec) return Error(ErrorKind::kIo, fmt::format("Creating {} failed: {}", options_.dir.string(), ec.message()));
  // The same arguments serve first start and restart: etcd ignores the initial cluster flags once
  // its data folder holds a member. Warnings go to stderr, which spawn() appends to the log, so
  // the log covers all runs.
  auto child = ChildProcess::spawn(
      {"etcd", "--name", kMemberName, "--data-dir", (options_.dir / "data").string(), "--listen-client-urls", client,
       "--advertise-client-urls", client, "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
       "--initial-cluster", fmt::format("{}={}", kMemberName, peer), "--initial-cluster-state", "new",
       "--logger", "zap", "--log-outputs", "stderr", "--log-level", "warn"},
      log);
  if (!child.ok()) return std::move(child).error().context("Starting etcd failed");
  process_.emplace(std::move(*child));
  const auto deadline = std::chrono::steady_clock::now() + options_.bound;
  while (std::chrono::steady_clock::now() < deadline) {
    // Looked at before the health probe, so an early exit is reported at once with its code
    // instead of after the whole bound.
    if (auto code = process_->wait(std::chrono::milliseconds(0))) {
      // Leaves the handle in its stopped state: stop() does nothing and running() is false.
      process_.reset();
      return Error(ErrorKind::kOther, fmt::format("etcd on client port {} exited with code {} while starting: {}",
                                                  options_.client_port, *code, log_tail(log)));
    }
    if (healthy(options_.client_port)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  process_.reset();  // stops it
  return Error(ErrorKind::kOther, fmt::format("etcd on client port {} was not healthy within {} ms: {}",
                                              options_.client_port, options_.bound.count(), log_tail(log)));
}

void Etcd::stop() {
  // A second call must not take the holds again while the first ones are in place. A member that
  // exited by itself still counts as present here, so its ports get held too.
  if (!process_) return;
  // Destroying the handle waits for the process to end, so the ports are free of it before the
  // holds are taken.
  process_.reset();
  client_hold_ = PortHold::take(options_.client_port);
  peer_hold_ = PortHold::take(options_.peer_port);
}

Status Etcd::restart() {
  // Needed even when a restart follows directly, since launch() would find the running member on
  // its own ports and fail.
  stop();
  return launch();
}

std::string Etcd::endpoint() const { return fmt::format("127.0.0.1:{}", options_.client_port); }

std::string Etcd::client_url() const { return fmt::format("http://127.0.0.1:{}", options_.client_port); }

Result<CommandOutput> run_etcdctl(const std::string& endpoint, const std::vector<std::string>& args,
                                  const std::filesystem::path& scratch_dir, std::chrono::milliseconds bound) {
  // Starting through `env` sets the API version for this one command. The dial timeout of 3 s is
  // well below the default bound of 20 s, so an unreachable endpoint normally ends with etcdctl's
  // own error text and not with a kill.
  std::vector<std::string> argv = {"env", "ETCDCTL_API=3", "etcdctl", "--endpoints=" + endpoint,
                                   "--dial-timeout=3s"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, scratch_dir, bound);
}

}  // namespace vorn::testing
