#include "testing/s3/s3rver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace vorn::testing {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

constexpr const char* kS3rverPath = VORN_SOURCE_DIR "/.peers/node_modules/.bin/s3rver";

void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {  // at most 5 s for a clean exit
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

Result<int> free_local_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Error::from_errno(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Error::from_errno(err);
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

bool wait_for_port(int port, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

// The server makes its continuation tokens with DES, which the platform's
// OpenSSL 3 offers only through its legacy provider.
std::vector<std::string> server_environment() {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("NODE_OPTIONS=")) continue;
    env_strings.emplace_back(*e);
  }
  env_strings.emplace_back("NODE_OPTIONS=--openssl-legacy-provider");
  return env_strings;
}

Result<pid_t> spawn_server(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = server_environment();
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (int err = ::posix_spawn(&pid, kS3rverPath, nullptr, nullptr, argv.data(), envp.data()); err != 0) {
    return Error::from_errno(err).context("Starting s3rver failed");
  }
  return pid;
}

}  // namespace

Result<S3rver> S3rver::start(const std::string& data_dir, const std::vector<std::string>& buckets,
                             std::chrono::milliseconds bound, const std::vector<std::string>& extra_args,
                             int fixed_port) {
  if (!std::filesystem::exists(kS3rverPath)) {
    return Error(ErrorKind::kNotFound,
                 fmt::format("{} is missing: run scripts/setup.sh to install the test peers", kS3rverPath));
  }
  auto port = fixed_port > 0 ? Result<int>(fixed_port) : free_local_port();
  if (!port.ok()) return std::move(port).error();
  std::vector<std::string> args = {kS3rverPath, "-d", data_dir, "-a", "127.0.0.1", "-p", std::to_string(*port),
                                   "--silent"};
  for (const auto& b : buckets) {
    args.push_back("--configure-bucket");
    args.push_back(b);
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto pid = spawn_server(args);
  if (!pid.ok()) return std::move(pid).error();
  S3rver server(*pid, *port, std::move(args));
  if (!wait_for_port(*port, bound)) {
    return Error(ErrorKind::kOther, fmt::format("s3rver did not listen on port {} within {} ms", *port, bound.count()));
  }
  return server;
}

void S3rver::stop() { stop_process(std::exchange(pid_, -1)); }

base::Status S3rver::restart(std::chrono::milliseconds bound) {
  stop();
  auto pid = spawn_server(args_);
  if (!pid.ok()) return std::move(pid).error();
  pid_ = *pid;
  if (!wait_for_port(port_, bound)) {
    return Error(ErrorKind::kOther, fmt::format("s3rver did not listen again on port {} within {} ms", port_,
                                                bound.count()));
  }
  return {};
}

S3rver::S3rver(S3rver&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), port_(other.port_), args_(std::move(other.args_)) {}

S3rver::~S3rver() { stop_process(pid_); }

std::string S3rver::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace vorn::testing
