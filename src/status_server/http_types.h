// One request and one answer as both protocols hand them to the dispatcher,
// so that every route sees the same thing over HTTP/1.1 and HTTP/2.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::status_server {

// Request bodies above this are refused with 413 on both protocols: only the
// symbol route reads a body, and a lookup of 100,000 addresses fits easily.
inline constexpr size_t kMaxRequestBody = 8 * 1024 * 1024;

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;            // as sent ("GET")
  std::string target;            // the URI as sent: path and query, never percent-decoded
  std::string version;           // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  std::vector<Header> headers;   // in arrival order, names as sent
  std::string body;

  // The target before "?" ("/" when empty); the text after the first "?".
  std::string_view path() const;
  std::string_view query() const;
  // The first header of that name (names compare case-insensitively).
  const std::string* header(std::string_view name) const;
};

// A status, headers in the order they go out, and a body. The framing adds
// Content-Length only when the route set none.
struct Response {
  uint16_t status = 200;
  std::vector<Header> headers;
  std::string body;
};

// A response with that status and body and no headers.
Response make_response(uint16_t status, std::string body);

// The one-line rendering of a request used in the 404 body and in log lines:
// method, URI, version, headers (credentials shown as "<redacted>") and the
// body's size.
std::string render_request(const Request& req);

bool iequals(std::string_view a, std::string_view b);

// Fired once when the client of an exchange in progress goes away (its
// connection closed, or its HTTP/2 stream was reset), so that a long route
// (a CPU profile) can give up and free what it holds. Thread-safe.
class PeerGone {
 public:
  void fire() {
    std::function<void()> cb;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (fired_) return;
      fired_ = true;
      cb = std::move(cb_);
    }
    if (cb) cb();
  }
  // Runs `cb` once the client has gone: at once when it already has.
  void on_fire(std::function<void()> cb) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!fired_) {
        cb_ = std::move(cb);
        return;
      }
    }
    cb();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    cb_ = nullptr;
  }
  bool fired() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::function<void()> cb_;
};

}  // namespace vorn::status_server
