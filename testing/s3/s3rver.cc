#include "testing/s3/s3rver.h"

#include <filesystem>
#include <fstream>
#include <optional>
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

base::Status place_object(const std::string& data_dir, const std::string& bucket, const std::string& key,
                          std::string_view body) {
  // The server's layout: {data}/{bucket}/{key}._S3rver_object; a listing
  // counts only names with that suffix, so the file written aside is never seen.
  namespace fs = std::filesystem;
  const fs::path target = fs::path(data_dir) / bucket / (key + "._S3rver_object");
  const fs::path aside = fs::path(target.string() + ".writing");
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Error(fmt::format("Failed to create {}: {}", target.parent_path().string(), ec.message()));
  {
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.flush();
    if (!out) return Error(fmt::format("Failed to write {}", aside.string()));
  }
  // What the server keeps beside an object it was given before would
  // describe the old body (its length, its MD5); it works both out again
  // when they are missing. Removed first, so no GET pairs them with the new one.
  for (const fs::path& stale : {fs::path(target.string() + ".md5"),
                                fs::path(data_dir) / bucket / (key + "._S3rver_metadata.json")}) {
    fs::remove(stale, ec);
    if (ec) return Error(fmt::format("Failed to remove {}: {}", stale.string(), ec.message()));
  }
  fs::rename(aside, target, ec);
  if (ec) return Error(fmt::format("Failed to rename {} into place: {}", aside.string(), ec.message()));
  return base::ok_status();
}

namespace {

bool runs_other_program(pid_t pid) {
  std::error_code ec, own_ec;
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  const auto own = std::filesystem::read_symlink("/proc/self/exe", own_ec);
  return !ec && !own_ec && exe != own;
}

}  // namespace

base::Status S3rver::wait_listening(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!child_) break;
    if (auto code = child_->wait(std::chrono::milliseconds(0))) {
      child_.reset();
      return Error(ErrorKind::kOther,
                   fmt::format("s3rver exited with code {} before it listened on port {} (see {})", *code, port_,
                               log_file_));
    }
    // Another process may have taken the port between its choice and the
    // server's bind: only the server's own listener counts, and only once
    // the child runs the server (before its exec it still holds every
    // descriptor of this process, close-on-exec ones too).
    if (runs_other_program(child_->pid()) && listens_on(child_->pid(), port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  child_.reset();
  return Error(ErrorKind::kOther, fmt::format("s3rver did not listen on port {} within {} ms", port_, bound.count()));
}

Result<S3rver> S3rver::start(const std::string& data_dir, const std::vector<std::string>& buckets,
                             std::chrono::milliseconds bound, const std::vector<std::string>& extra_args,
                             int fixed_port, bool log_requests) {
  if (!std::filesystem::exists(kS3rverPath)) {
    return Error(ErrorKind::kNotFound,
                 fmt::format("{} is missing: run scripts/setup.sh to install the test peers", kS3rverPath));
  }
  std::string folder = data_dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error(ErrorKind::kIo, fmt::format("Creating {} failed: {}", folder, ec.message()));
  // A free port can be taken by another process before the server binds
  // it; the server then exits, and a fresh port is tried.
  const int attempts = fixed_port > 0 ? 1 : 5;
  std::optional<Error> last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto port = fixed_port > 0 ? Result<int>(fixed_port) : free_local_port();
    if (!port.ok()) return std::move(port).error();
    std::vector<std::string> args = {kS3rverPath, "-d", data_dir, "-a", "127.0.0.1", "-p", std::to_string(*port)};
    if (!log_requests) args.push_back("--silent");
    for (const auto& b : buckets) {
      args.push_back("--configure-bucket");
      args.push_back(b);
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    S3rver server(*port, std::move(args), folder + ".s3rver.log");
    if (auto st = server.launch(); !st.ok()) return std::move(st).error();
    base::Status listening = server.wait_listening(bound);
    if (listening.ok()) return server;
    last.emplace(std::move(listening).error());
  }
  return std::move(*last);
}

// The server makes its continuation tokens with DES, which the platform's
// OpenSSL 3 offers only through its legacy provider.
base::Status S3rver::launch() {
  hold_.release();
  auto child = ChildProcess::spawn(args_, log_file_, {"NODE_OPTIONS=--openssl-legacy-provider"});
  if (!child.ok()) return std::move(child).error().context("Starting s3rver failed");
  child_.emplace(std::move(*child));
  return {};
}

void S3rver::stop() {
  if (!child_) return;
  child_.reset();
  hold_ = PortHold::take(port_);
}

base::Status S3rver::restart(std::chrono::milliseconds bound) {
  stop();
  if (auto st = launch(); !st.ok()) return st;
  return wait_listening(bound).context("Restarting s3rver failed");
}

S3rver::S3rver(S3rver&& other) noexcept
    : child_(std::move(other.child_)), hold_(std::move(other.hold_)), port_(other.port_), args_(std::move(other.args_)),
      log_file_(std::move(other.log_file_)) {
  other.child_.reset();
}

S3rver::~S3rver() = default;

std::string S3rver::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace vorn::testing
