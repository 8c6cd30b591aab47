/*
 * Opens a plain or TLS connection to an S3 server and carries one HTTP request and its response
 * over it. open_connection() resolves the host, connects and, given a TLS context, shakes hands
 * before handing out a StreamConnection. The caller sends with send(), or with send_head()
 * followed by send_body(), then calls read_head() once and read_body() until it returns 0. The
 * parser and the body counters are not reset, so a connection serves a single response. Failures
 * come back as error values, and those caused by a timeout begin with kTimedOutMark.
 */
#include "vorn_common/s3/http_connection.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "vorn_common/s3/peak_count.h"

namespace vorn::common::s3 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {

PeakCount g_open;

}  // namespace

// Counting starts at construction, before the connect, so a connection still being set up is
// included; if setup fails, destroying the object takes it off again.
HttpConnection::HttpConnection() { g_open.add(1); }
HttpConnection::~HttpConnection() { g_open.sub(1); }

std::size_t HttpConnection::open_count() { return g_open.now(); }
std::size_t HttpConnection::peak_open_count() { return g_open.peak(); }
void HttpConnection::reset_peak_open_count() { g_open.reset_peak(); }

namespace {

// Operations using this do not throw on an I/O error: the code is the first element of the
// returned tuple and has to be checked there.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Timeouts share ErrorKind::kRemote with the other failures here, so the mark at the front of the
// text is what tells them apart.
Error io_error(std::string_view what, const beast::error_code& ec, Timeouts t) {
  if (ec == beast::error::timeout) {
    return Error(ErrorKind::kRemote, fmt::format("{}{}: no progress from the S3 server for {} ms",
                                                 kTimedOutMark, what, t.idle.count()));
  }
  if (ec == http::error::partial_message) {
    return Error(ErrorKind::kRemote,
                 fmt::format("{}: the connection closed before the whole message arrived", what));
  }
  return Error(ErrorKind::kRemote, fmt::format("{}: {}", what, ec.message()));
}

using Parser = http::response_parser<http::buffer_body>;

// One implementation for both transports: Stream is a tcp_stream or an ssl_stream around one, and
// tcp() reaches the layer that holds the socket and its timer in either case.
template <typename Stream>
class StreamConnection final : public HttpConnection {
 public:
  template <typename... Args>
  StreamConnection(Timeouts t, Args&&... args) : timeouts_(t), stream_(std::forward<Args>(args)...) {
    // Beast's default body limit for responses is 8 MiB; without this, reading a larger object
    // through the parser would fail.
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  Stream& stream() { return stream_; }
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

  void end_by(std::chrono::steady_clock::time_point deadline) override { deadline_ = deadline; }

  awaitable<Status> send(Request& req) override {
    http::request_serializer<http::span_body<const char>> sr(req);
    while (!sr.is_done()) {
      // One pass may write only part of the message, so the timer is set anew for each and bounds
      // a single write, not the whole request.
      arm();
      auto [ec, n] = co_await http::async_write_some(stream_, sr, kTuple);
      if (ec) co_return io_error("Sending the request failed", ec, timeouts_);
    }
    co_return base::ok_status();
  }

  // Writes the header alone. The body follows through send_body() as raw bytes without chunk
  // framing, so the caller must have put the matching Content-Length into the head.
  awaitable<Status> send_head(RequestHead& head) override {
    http::request_serializer<http::empty_body> sr(head);
    while (!sr.is_done()) {
      arm();
      auto [ec, n] = co_await http::async_write_some(stream_, sr, kTuple);
      if (ec) co_return io_error("Sending the request failed", ec, timeouts_);
    }
    co_return base::ok_status();
  }

  awaitable<Status> send_body(const char* p, std::size_t n) override {
    // The idle limit is on each write's progress, not on the piece: a store
    // that takes bytes slowly but steadily is not cut off.
    while (n > 0) {
      arm();
      auto [ec, wrote] = co_await stream_.async_write_some(asio::buffer(p, n), kTuple);
      if (ec) co_return io_error("Sending the request body failed", ec, timeouts_);
      p += wrote;
      n -= wrote;
    }
    co_return base::ok_status();
  }

  awaitable<Result<ResponseHead>> read_head() override {
    arm();
    // This can read past the header; body bytes that came along stay in buffer_, and read_body()
    // has to use them before it reads the socket again.
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser_, kTuple);
    if (ec) co_return io_error("Reading the response failed", ec, timeouts_);
    ResponseHead head;
    head.status = parser_.get().result_int();
    head.reason = std::string(parser_.get().reason());
    if (auto it = parser_.get().find(http::field::last_modified); it != parser_.get().end()) {
      head.last_modified = std::string(it->value());
    }
    if (auto len = parser_.content_length()) head.content_length = *len;
    // A body of known length is read straight into the caller's buffer: no
    // second copy through the parser, and reads as large as the caller's.
    if (head.content_length && !parser_.chunked() && !parser_.is_done()) {
      direct_ = true;
      remaining_ = *head.content_length;
    }
    co_return head;
  }

  awaitable<Result<std::size_t>> read_body(char* dst, std::size_t n) override {
    // Chunk framing can yield a read without body bytes: go on until some
    // arrive or the body ends.
    if (pending_) co_return io_error("Reading the response body failed", pending_, timeouts_);
    if (direct_) {
      if (remaining_ == 0) co_return std::size_t{0};
      // Capped so that a read cannot run past the body. With Content-Length 10, 4 bytes in buffer_
      // and n = 8, the first call returns 4, and the next asks the socket for at most 6.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
      if (buffer_.size() > 0) {  // body bytes that came with the header
        const std::size_t k = asio::buffer_copy(asio::buffer(dst, want), buffer_.data());
        buffer_.consume(k);
        remaining_ -= k;
        co_return k;
      }
      arm();
      auto [ec, got] = co_await stream_.async_read_some(asio::buffer(dst, want), kTuple);
      // Done before the error check because a read can deliver bytes together with an error.
      remaining_ -= got;
      if (ec) {
        // An end before the announced length is a cut-off body, never success.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) ec = http::error::partial_message;
        if (got > 0) {
          pending_ = ec;
          co_return got;
        }
        co_return io_error("Reading the response body failed", ec, timeouts_);
      }
      co_return got;
    }
    while (!parser_.is_done()) {
      // The parser moves this pointer and lowers the size as it writes, so both are set again on
      // each pass. With n = 8 and a size of 3 left over, 5 bytes were filled.
      parser_.get().body().data = dst;
      parser_.get().body().size = n;
      arm();
      auto [ec, got] = co_await http::async_read(stream_, buffer_, parser_, kTuple);
      const std::size_t filled = n - parser_.get().body().size;
      // need_buffer only says that dst is full while more body is to come, so it counts as
      // success.
      if (ec && ec != http::error::need_buffer) {
        // Bytes that arrived before the failure are handed out first.
        if (filled > 0) {
          pending_ = ec;
          co_return filled;
        }
        co_return io_error("Reading the response body failed", ec, timeouts_);
      }
      if (filled > 0) co_return filled;
    }
    co_return std::size_t{0};
  }

 private:
  // Sets the stream's timer for the next read or write: the idle limit, cut
  // to the deadline when one is set. The timer closes the socket when it
  // fires, so nothing further can be read once a wait has run out.
  void arm() {
    auto at = std::chrono::steady_clock::now() + timeouts_.idle;
    if (deadline_ && *deadline_ < at) at = *deadline_;
    // The expiry is an absolute time that stays in force until replaced, so each read or write
    // needs its own arm(); the first one also replaces the limit left over from connecting.
    tcp().expires_at(at);
  }

  Timeouts timeouts_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  Stream stream_;
  beast::flat_buffer buffer_;
  Parser parser_;
  // Failure met after some body bytes had arrived, kept for the next read_body().
  beast::error_code pending_;
  bool direct_ = false;
  // Body bytes not yet handed to the caller; meaningful only while direct_ is set.
  std::uint64_t remaining_ = 0;
};

awaitable<Result<asio::ip::tcp::resolver::results_type>> resolve(const RequestTarget& target,
                                                                 Timeouts timeouts) {
  using namespace asio::experimental::awaitable_operators;
  // An address in numeric form needs no lookup: the resolver would only
  // hand it to its own thread and back, two hops for nothing.
  beast::error_code parse_ec;
  const asio::ip::address address = asio::ip::make_address(target.connect_host, parse_ec);
  std::uint16_t port = 0;
  const auto [end, port_ec] =
      std::from_chars(target.port.data(), target.port.data() + target.port.size(), port);
  // The whole port string must be a number that fits 16 bits; "80x" stops early at the "x" and
  // goes to the resolver instead.
  if (!parse_ec && port_ec == std::errc() && end == target.port.data() + target.port.size()) {
    co_return asio::ip::tcp::resolver::results_type::create(asio::ip::tcp::endpoint(address, port),
                                                            target.connect_host, target.port);
  }
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, timeouts.connect);
  // The first to finish cancels the other. Because kTuple keeps errors from being thrown, a failed
  // lookup also counts as finishing and ends the wait at once; index 1 means the timer won.
  auto outcome = co_await (resolver.async_resolve(target.connect_host, target.port, kTuple) ||
                           timer.async_wait(kTuple));
  if (outcome.index() == 1) {
    co_return Error(ErrorKind::kRemote, fmt::format("{}Resolving {} took more than {} ms", kTimedOutMark,
                                                    target.connect_host, timeouts.connect.count()));
  }
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) {
    co_return Error(ErrorKind::kRemote,
                    fmt::format("Resolving {} failed: {}", target.connect_host, ec.message()));
  }
  co_return results;
}

}  // namespace

awaitable<Result<std::unique_ptr<HttpConnection>>> open_connection(const RequestTarget& target,
                                                                   asio::ssl::context* tls_context,
                                                                   Timeouts timeouts) {
  auto ex = co_await asio::this_coro::executor;
  auto results = co_await resolve(target, timeouts);
  if (!results.ok()) co_return std::move(results).error();
  const std::string where = fmt::format("Connecting to {}:{} failed", target.connect_host, target.port);
  // Used for the handshake as well as the connect, so a TLS failure also reads "Connecting to ...
  // failed".
  auto connect_error = [&](const beast::error_code& ec) {
    if (ec == beast::error::timeout) {
      return Error(ErrorKind::kRemote, fmt::format("{}{}: no answer within {} ms", kTimedOutMark, where,
                                                   timeouts.connect.count()));
    }
    return Error(ErrorKind::kRemote, fmt::format("{}: {}", where, ec.message()));
  };

  if (tls_context == nullptr) {
    auto conn = std::make_unique<StreamConnection<beast::tcp_stream>>(timeouts, ex);
    // One limit covers the attempts on all resolved addresses together. Resolving had its own, so
    // with a connect limit of 5 s a plain connection can take up to about 10 s to open.
    conn->tcp().expires_after(timeouts.connect);
    auto [ec, ep] = co_await conn->tcp().async_connect(*results, kTuple);
    if (ec) co_return connect_error(ec);
    co_return std::unique_ptr<HttpConnection>(std::move(conn));
  }

  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  auto conn = std::make_unique<StreamConnection<TlsStream>>(timeouts, ex, *tls_context);
  // The name goes out in the first handshake message, so it has to be set before
  // async_handshake().
  if (!SSL_set_tlsext_host_name(conn->stream().native_handle(), target.sni_host.c_str())) {
    co_return Error(ErrorKind::kInternal, fmt::format("{}: cannot set the TLS server name", where));
  }
  conn->stream().set_verify_mode(asio::ssl::verify_peer);
  // Checked against sni_host, the name with the bucket in front under virtual-host addressing,
  // since connect_host may be a bare IP address.
  conn->stream().set_verify_callback(asio::ssl::host_name_verification(target.sni_host));
  conn->tcp().expires_after(timeouts.connect);
  auto [ec, ep] = co_await conn->tcp().async_connect(*results, kTuple);
  if (ec) co_return connect_error(ec);
  // Restarts the clock: without it the handshake would have only what the TCP connect left of the
  // limit.
  conn->tcp().expires_after(timeouts.connect);
  auto [hec] = co_await conn->stream().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) co_return connect_error(hec);
  co_return std::unique_ptr<HttpConnection>(std::move(conn));
}

awaitable<Result<std::string>> read_body_to_string(HttpConnection& conn, std::size_t limit) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto got = co_await conn.read_body(buf, sizeof buf);
    if (!got.ok()) co_return std::move(got).error();
    if (*got == 0) break;
    // Tested before appending, so out cannot outgrow the limit. A body of exactly limit bytes
    // passes: with 10000, reads of 8192 and 1808 are accepted and one byte more is an error,
    // leaving the rest unread.
    if (out.size() + *got > limit) {
      co_return Error(ErrorKind::kRemote,
                      fmt::format("The response body is larger than the {} bytes expected", limit));
    }
    out.append(buf, *got);
  }
  co_return out;
}

}  // namespace vorn::common::s3
