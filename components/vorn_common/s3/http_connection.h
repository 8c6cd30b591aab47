// One HTTP/1.1 exchange with an S3 server over plain TCP or TLS, with a
// connect time limit and an idle limit on every read and write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>

#include "base/result.h"
#include "vorn_common/s3/endpoint.h"

namespace vorn::common::s3 {

struct Timeouts {
  // Resolving plus the TCP connect plus the TLS handshake.
  std::chrono::milliseconds connect{10'000};
  // Longest wait for any progress of one read or write: a stalled server
  // fails the request instead of holding it forever.
  std::chrono::milliseconds idle{60'000};
};

struct ResponseHead {
  unsigned status = 0;
  std::string reason;
  std::optional<std::uint64_t> content_length;
  std::string last_modified;  // the Last-Modified field as sent; empty when absent
};

// Every timeout of a request (resolve, connect, handshake, a stalled read or
// write) begins its message with this text. The message stays the root of the
// error's chain whatever context callers add, which is how `error_class`
// (client.h) still tells a timeout apart several layers up.
inline constexpr std::string_view kTimedOutMark = "S3 request timed out: ";

// The body is a view of bytes the caller keeps alive until the request ends.
using Request = boost::beast::http::request<boost::beast::http::span_body<const char>>;
// The request line and header fields of a request whose body is sent apart,
// piece by piece; its Content-Length field says how many bytes follow.
using RequestHead = boost::beast::http::request<boost::beast::http::empty_body>;

// A connection that serves one request and is closed when dropped. Calls go in
// order: `send` (or `send_head`, then `send_body` until the whole body has
// gone), `read_head`, then `read_body` until it gives 0. After a failed write
// `read_head` may still be tried (with `end_by`): a server may have answered
// before it cut the connection.
class HttpConnection {
 public:
  virtual ~HttpConnection();

  // Connections of the process open now (made, not yet dropped), and the
  // most open at once since the start or the last reset (which starts from
  // those open then): a bound on them can be checked from outside whoever
  // set it.
  static std::size_t open_count();
  static std::size_t peak_open_count();
  static void reset_peak_open_count();

  // Writes the whole request; the body is not copied.
  virtual boost::asio::awaitable<base::Status> send(Request& req) = 0;
  // Writes the request line and header fields only.
  virtual boost::asio::awaitable<base::Status> send_head(RequestHead& head) = 0;
  // Writes the next `n` bytes of the body after `send_head`; [p, p+n) is
  // not copied and must stay valid until the write ends.
  virtual boost::asio::awaitable<base::Status> send_body(const char* p, std::size_t n) = 0;
  // Reads the status line and header fields.
  virtual boost::asio::awaitable<base::Result<ResponseHead>> read_head() = 0;
  // Copies the next body bytes into [dst, dst+n), n > 0; 0 once the body has
  // ended. A body cut short of its announced length is an error.
  virtual boost::asio::awaitable<base::Result<std::size_t>> read_body(char* dst, std::size_t n) = 0;
  // Every later read and write ends by `deadline` at the latest, beside its
  // idle limit; one that runs out fails as a timeout and closes the
  // connection. For a bounded look at what a peer said before it cut the
  // connection, whatever it sends meanwhile.
  virtual void end_by(std::chrono::steady_clock::time_point deadline) = 0;

 protected:
  HttpConnection();
};

// Connects to `target` (TLS with SNI and host-name check when `tls_context`
// is given). The context must outlive the connection. The connection's
// operations run on the caller's executor, which must be a strand (or a
// single-threaded context): a stream's timer and socket completing on two
// threads at once would race. Every later call comes from that same executor.
boost::asio::awaitable<base::Result<std::unique_ptr<HttpConnection>>> open_connection(
    const RequestTarget& target, boost::asio::ssl::context* tls_context, Timeouts timeouts);

// Reads the rest of the body; more than `limit` bytes is an error.
boost::asio::awaitable<base::Result<std::string>> read_body_to_string(HttpConnection& conn,
                                                                      std::size_t limit);

}  // namespace vorn::common::s3
