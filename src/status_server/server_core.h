// What the listener, the connections and the routes of one status server
// share. Internal to src/status_server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "status_server/http_types.h"

namespace spdlog {
class logger;
}

namespace vorn::status_server::detail {

// Log target of the server's own lines, and of the HTTP layer (capped at
// warn by the entry, as accept and connection errors can be many).
spdlog::logger& log();
spdlog::logger& http_log();

// A served connection, told to finish when the server drains: an idle one
// closes at once, one with an exchange in progress after answering it.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void drain() = 0;
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  std::string status_dir;
  boost::asio::any_io_executor runtime;
  boost::asio::any_io_executor blocking;
  std::string cmdline;  // the process's arguments, each NUL-terminated

  // Registers `c` until it ends; false when the server is draining (the
  // connection must then finish at once).
  bool add_connection(uint64_t id, std::weak_ptr<Connection> c);
  void remove_connection(uint64_t id);
  uint64_t next_connection_id() { return next_id_.fetch_add(1); }
  // Stops taking connections and tells every open one to finish.
  void drain_all();
  bool draining() const { return draining_.load(); }

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> conns_;
  std::atomic<uint64_t> next_id_{1};
  std::atomic<bool> draining_{false};
};

// Answers one request: a response, or none when the exchange ends in a
// transport error and the connection must close without an answer.
// `gone` fires when the client leaves before the answer.
boost::asio::awaitable<std::optional<Response>> dispatch(std::shared_ptr<ServerCore> core, Request req,
                                                         std::shared_ptr<PeerGone> gone);

// True for the routes that wait for a long time (a CPU profile) and so
// need to hear of a client that leaves.
bool waits_long(const Request& req);

// Builds the process's symbolizer ahead of the first lookup.
void warm_up_symbols();

// Serves one accepted connection to its end: HTTP/2 when it opens with the
// connection preface, HTTP/1.1 otherwise.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<ServerCore> core, boost::asio::ip::tcp::socket sock);

// The HTTP/2 half: `initial` holds the bytes already read (the preface and
// whatever followed).
boost::asio::awaitable<void> serve_http2(std::shared_ptr<ServerCore> core, boost::asio::ip::tcp::socket sock,
                                         std::string initial);

}  // namespace vorn::status_server::detail
