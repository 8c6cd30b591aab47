// HTTP/1.1 connections (Boost.Beast), and the choice between the two
// protocols from a connection's first bytes.
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "status_server/server_core.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace vorn::status_server::detail {

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class Http1Connection : public Connection, public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(std::shared_ptr<ServerCore> core, tcp::socket sock, std::string initial)
      : core_(std::move(core)), sock_(std::move(sock)) {
    if (!initial.empty()) {
      auto b = buf_.prepare(initial.size());
      std::memcpy(b.data(), initial.data(), initial.size());
      buf_.commit(initial.size());
    }
  }

  void drain() override {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] {
      self->draining_ = true;
      boost::system::error_code ignored;
      if (self->idle_) self->sock_.cancel(ignored);
    });
  }

  asio::awaitable<void> run();

 private:
  static asio::awaitable<void> watch_peer(std::shared_ptr<Http1Connection> self, std::shared_ptr<PeerGone> gone,
                                         uint64_t exchange);
  asio::awaitable<bool> answer(const Response& resp, unsigned version, bool keep_alive, bool head);
  asio::awaitable<void> linger_close();

  std::shared_ptr<ServerCore> core_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  bool idle_ = true;
  bool draining_ = false;
  uint64_t exchange_ = 0;  // the exchange the peer watch belongs to
};

// Waits until the socket is readable while an exchange is in progress: an
// orderly close or an error means the client has gone; data means the next
// pipelined request, which stays in the socket for the reader.
// The aborted wait may resume after the exchange and the connection's run
// have ended: the watch holds the connection (`self`) until then.
asio::awaitable<void> Http1Connection::watch_peer(std::shared_ptr<Http1Connection> self,
                                                  std::shared_ptr<PeerGone> gone, uint64_t exchange) {
  boost::system::error_code ec;
  co_await self->sock_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (exchange != self->exchange_ || ec == asio::error::operation_aborted || !self->sock_.is_open()) co_return;
  char byte;
  ssize_t n = ::recv(self->sock_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) gone->fire();
}

// A connection closed with unread request bytes is reset by the system, and
// the reset can destroy an answer the client has not read yet (the 413).
// Read and drop what still arrives for a short while first.
asio::awaitable<void> Http1Connection::linger_close() {
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer limit(sock_.get_executor());
  limit.expires_after(std::chrono::seconds(2));
  limit.async_wait([this, self = shared_from_this()](boost::system::error_code e) {
    if (!e) {
      boost::system::error_code ignored;
      sock_.cancel(ignored);
    }
  });
  char sink[16384];
  size_t dropped = 0;
  while (dropped < 64 * kMaxRequestBody) {
    size_t n = co_await sock_.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    dropped += n;
  }
  limit.cancel();
}

asio::awaitable<bool> Http1Connection::answer(const Response& resp, unsigned version, bool keep_alive, bool head) {
  http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
  bool has_length = false;
  for (const Header& h : resp.headers) {
    res.insert(h.name, h.value);
    if (iequals(h.name, "content-length")) has_length = true;
  }
  res.body() = resp.body;
  if (!has_length) res.content_length(resp.body.size());
  res.keep_alive(keep_alive);
  boost::system::error_code ec;
  if (head) {
    // An answer to HEAD has its headers only, whatever the route gave.
    http::response_serializer<http::string_body> sr{res};
    co_await http::async_write_header(sock_, sr, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(sock_, res, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !ec;
}

asio::awaitable<void> Http1Connection::run() {
  for (;;) {
    // Idle means no byte of the next request is here yet: the drain closes
    // such a connection, and serves one whose request has begun to arrive.
    boost::system::error_code ec;
    if (buf_.size() == 0) {
      idle_ = true;
      if (draining_) break;
      co_await sock_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    idle_ = false;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    co_await http::async_read_header(sock_, buf_, parser, asio::redirect_error(asio::use_awaitable, ec));
    // A declared length above the limit is refused once the header is read.
    bool too_large = ec == http::error::body_limit;
    if (ec && !too_large) break;
    idle_ = false;
    unsigned version = parser.get().version();
    // A client that asks first (curl does for bodies over 1 KiB) would
    // otherwise wait a second before it sends the body.
    if (!too_large && version >= 11 && iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, version};
      co_await http::async_write(sock_, go_on, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    if (!too_large) {
      co_await http::async_read(sock_, buf_, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        too_large = true;
      } else if (ec) {
        break;
      }
    }
    if (too_large) {
      // The rest of the body is not read: the connection cannot go on.
      bool head = parser.get().method() == http::verb::head;
      co_await answer(make_response(413, "request body too large"), version, false, head);
      co_await linger_close();
      break;
    }
    auto& msg = parser.get();
    bool keep_alive = msg.keep_alive();
    bool head = msg.method() == http::verb::head;
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) req.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
    req.body = std::move(msg.body());

    auto gone = std::make_shared<PeerGone>();
    uint64_t exchange = ++exchange_;
    // Only a long route gives up when its client leaves; the watch costs a
    // task and a wake-up, which the short routes do without.
    bool watch = waits_long(req);
    if (watch) asio::co_spawn(sock_.get_executor(), watch_peer(shared_from_this(), gone, exchange), asio::detached);
    std::optional<Response> resp = co_await dispatch(core_, std::move(req), gone);
    ++exchange_;
    gone->clear();
    if (watch) {
      boost::system::error_code ignored;
      sock_.cancel(ignored);  // ends the peer watch
    }
    if (!resp || gone->fired()) break;
    bool ok = co_await answer(*resp, version, keep_alive && !draining_, head);
    if (!ok || !keep_alive || draining_) break;
  }
  boost::system::error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
  sock_.close(ignored);
}

// Registers the connection for draining for as long as it is served.
template <typename C>
asio::awaitable<void> serve_registered(std::shared_ptr<ServerCore> core, std::shared_ptr<C> conn) {
  uint64_t id = core->next_connection_id();
  if (!core->add_connection(id, conn)) conn->drain();
  co_await conn->run();
  core->remove_connection(id);
}

// A connection whose protocol is not known yet, registered like the others
// so the drain reaches it: one that has sent nothing is closed at once; one
// whose first bytes are here is read on and served by its protocol, which
// then finishes that exchange and closes.
struct Sniffer final : Connection, std::enable_shared_from_this<Sniffer> {
  explicit Sniffer(tcp::socket s) : strand(s.get_executor()), sock(std::move(s)) {}

  void drain() override {
    asio::dispatch(strand, [self = shared_from_this()] {
      boost::system::error_code ignored;
      if (self->initial.empty() && self->sock.is_open()) self->sock.cancel(ignored);
    });
  }

  asio::any_io_executor strand;  // the socket's, kept apart as the socket moves on
  tcp::socket sock;
  std::string initial;  // the bytes read so far
};

}  // namespace

asio::awaitable<void> serve_connection(std::shared_ptr<ServerCore> core, tcp::socket sock) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto sniffer = std::make_shared<Sniffer>(std::move(sock));
  const uint64_t id = core->next_connection_id();
  if (!core->add_connection(id, sniffer)) {
    // The server drains and this client has sent nothing yet.
    sniffer->sock.close(ec);
    co_return;
  }
  // Read until the bytes either are the HTTP/2 preface or cannot begin it.
  std::string& initial = sniffer->initial;
  char chunk[4096];
  while (initial.size() < kHttp2Preface.size() &&
         kHttp2Preface.substr(0, initial.size()) == initial) {
    size_t n = co_await sniffer->sock.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    initial.append(chunk, n);
  }
  core->remove_connection(id);
  if (ec) {
    sniffer->sock.close(ec);
    co_return;
  }
  tcp::socket served = std::move(sniffer->sock);
  std::string first = std::move(initial);
  if (first.compare(0, kHttp2Preface.size(), kHttp2Preface) == 0) {
    co_await serve_http2(core, std::move(served), std::move(first));
    co_return;
  }
  auto conn = std::make_shared<Http1Connection>(core, std::move(served), std::move(first));
  co_await serve_registered(core, conn);
}

}  // namespace vorn::status_server::detail
