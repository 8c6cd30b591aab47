#include "testing/s3/s3rver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace vorn::testing {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

constexpr const char* kS3rverPath = VORN_SOURCE_DIR "/.peers/node_modules/.bin/s3rver";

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

Result<S3rver> S3rver::start(const std::string& data_dir, const std::vector<std::string>& buckets,
                             std::chrono::milliseconds bound, const std::vector<std::string>& extra_args,
                             int fixed_port) {
  if (!std::filesystem::exists(kS3rverPath)) {
    return Error(ErrorKind::kNotFound,
                 fmt::format("{} is missing: run scripts/setup.sh to install the test peers", kS3rverPath));
  }
  std::string folder = data_dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error(ErrorKind::kIo, fmt::format("Creating {} failed: {}", folder, ec.message()));
  auto port = fixed_port > 0 ? Result<int>(fixed_port) : free_local_port();
  if (!port.ok()) return std::move(port).error();
  std::vector<std::string> args = {kS3rverPath, "-d", data_dir, "-a", "127.0.0.1", "-p", std::to_string(*port),
                                   "--silent"};
  for (const auto& b : buckets) {
    args.push_back("--configure-bucket");
    args.push_back(b);
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  S3rver server(*port, std::move(args), folder + ".s3rver.log");
  if (auto st = server.launch(); !st.ok()) return std::move(st).error();
  if (!wait_for_port(*port, bound)) {
    return Error(ErrorKind::kOther, fmt::format("s3rver did not listen on port {} within {} ms", *port, bound.count()));
  }
  return server;
}

// The server makes its continuation tokens with DES, which the platform's
// OpenSSL 3 offers only through its legacy provider.
base::Status S3rver::launch() {
  auto child = ChildProcess::spawn(args_, log_file_, {"NODE_OPTIONS=--openssl-legacy-provider"});
  if (!child.ok()) return std::move(child).error().context("Starting s3rver failed");
  child_.emplace(std::move(*child));
  return {};
}

void S3rver::stop() { child_.reset(); }

base::Status S3rver::restart(std::chrono::milliseconds bound) {
  stop();
  if (auto st = launch(); !st.ok()) return st;
  if (!wait_for_port(port_, bound)) {
    return Error(ErrorKind::kOther, fmt::format("s3rver did not listen again on port {} within {} ms", port_,
                                                bound.count()));
  }
  return {};
}

S3rver::S3rver(S3rver&& other) noexcept
    : child_(std::move(other.child_)), port_(other.port_), args_(std::move(other.args_)),
      log_file_(std::move(other.log_file_)) {
  other.child_.reset();
}

S3rver::~S3rver() = default;

std::string S3rver::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace vorn::testing
