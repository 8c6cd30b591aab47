// Test clients of the status server: curl over HTTP/1.1 or HTTP/2 (prior
// knowledge), nghttp for HTTP/2 frames, and a raw socket for exact bytes.
// Loopback only; every call is bounded by a time limit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vorn::status_server::test {

struct CurlAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  std::string error;  // curl's own complaint, when it failed

  // The first header of that name (case-insensitive); null when absent.
  const std::string* header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && strncasecmp(n.c_str(), name.c_str(), n.size()) == 0) return &v;
    }
    return nullptr;
  }
  int count(const std::string& name) const {
    int c = 0;
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && strncasecmp(n.c_str(), name.c_str(), n.size()) == 0) ++c;
    }
    return c;
  }
};

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs a command and gives what it printed on standard output.
inline std::string run_command(const std::string& cmd, int* exit_code = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (exit_code != nullptr) *exit_code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// One request with curl. `method` "HEAD" uses curl's header-only mode.
inline CurlAnswer curl(const std::string& url, const std::string& method, bool http2,
                       const std::vector<std::string>& headers = {}, const std::string* body = nullptr,
                       const std::filesystem::path& scratch = std::filesystem::temp_directory_path()) {
  static int seq = 0;
  std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++seq);
  auto hdr_file = scratch / ("curl-h-" + tag);
  auto body_file = scratch / ("curl-b-" + tag);
  auto in_file = scratch / ("curl-in-" + tag);
  std::string cmd = "curl -sS --path-as-is --max-time 20 -D " + shell_quote(hdr_file.string()) + " -o " +
                    shell_quote(body_file.string());
  cmd += http2 ? " --http2-prior-knowledge" : " --http1.1";
  if (method == "HEAD") cmd += " -I";
  else if (method != "GET" || body != nullptr) cmd += " -X " + method;
  for (const auto& h : headers) cmd += " -H " + shell_quote(h);
  if (body != nullptr) {
    std::ofstream(in_file, std::ios::binary) << *body;
    cmd += " --data-binary @" + shell_quote(in_file.string());
  }
  cmd += " " + shell_quote(url) + " 2>&1";
  CurlAnswer a;
  int rc = 0;
  a.error = run_command(cmd, &rc);
  std::string raw = read_all(hdr_file);
  a.body = read_all(body_file);
  std::error_code ignored;
  std::filesystem::remove(hdr_file, ignored);
  std::filesystem::remove(body_file, ignored);
  std::filesystem::remove(in_file, ignored);
  std::istringstream lines(raw);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      a.headers.clear();
      size_t sp = line.find(' ');
      if (sp != std::string::npos) a.status = std::atoi(line.c_str() + sp + 1);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    a.headers.emplace_back(line.substr(0, colon), v);
  }
  return a;
}

// A plain TCP client on 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until `total` bytes arrived, the peer closed, or `limit` passed.
  std::string read_until_closed(std::chrono::milliseconds limit, size_t total = SIZE_MAX) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < total) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Everything the peer sends until it closes the connection (an orderly
  // close or a reset); nullopt when it is still open after `limit`.
  std::optional<std::string> read_to_close(std::chrono::milliseconds limit) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace vorn::status_server::test
