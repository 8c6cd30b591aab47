/*
 * Serves loopback connections from an Asio io_context, one coroutine for each, which reads a
 * request, asks for a reply and plays it out, then takes the next request on the same connection.
 * A head handler may answer before the body is read, and that path ends the connection. The
 * coroutines share the request record and the head handler under one mutex, and the read rate and
 * body counters as atomics. The handler and the flags are set before the threads start and only
 * read afterwards, so they need no lock.
 */
#include "testing/s3/fake_http_server.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace vorn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;

namespace {
// Errors come back as the first element of the result instead of as exceptions, so a broken
// connection is an ordinary branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A paced body is read in pieces this small, so that its rate holds within
// a few milliseconds, into a receive buffer this small (the kernel doubles
// it), so that the kernel takes little of the body ahead of the reader.
constexpr std::size_t kPacedPiece = 64 * 1024;
constexpr int kPacedReceiveBuffer = 128 * 1024;
}  // namespace

struct FakeHttpServer::Impl {
  Handler handler;
  bool keep_bodies;
  bool record_requests;
  asio::io_context io;
  // Built on `io`, so it must be declared after it.
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  mutable std::mutex mu;
  std::vector<RecordedRequest> seen;
  std::atomic<std::uint64_t> body_rate{0};
  std::atomic<std::size_t> bodies_now{0}, bodies_peak{0};
  // Shared, so that a request already calling the old handler keeps it alive while
  // set_head_handler() replaces it.
  std::shared_ptr<const HeadHandler> head_handler;  // under mu

  // Copies the pointer under the lock but calls the handler outside it: a slow handler holds up no
  // other user of `mu`, and it may itself call requests() without deadlock.
  std::optional<FakeReply> head_reply(const RecordedRequest& req) {
    std::shared_ptr<const HeadHandler> h;
    {
      std::lock_guard lock(mu);
      h = head_handler;
    }
    // Null until a handler is set; the second test catches an empty function that was set to
    // switch the feature off.
    if (!h || !*h) return std::nullopt;
    return (*h)(req);
  }

  // Gives the head without its closing blank line, because the caller still has to add the header
  // that frames the body.
  static std::string status_line(const FakeReply& reply) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                   std::string(http::obsolete_reason(static_cast<http::status>(reply.status))));
    for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
    return head;
  }

  // Writes `reply` to a request whose body stays unread, then closes. The
  // close of a socket with unread bytes sends a reset at once and drops what
  // the kernel has not yet sent, so the answer goes in one write, then the
  // FIN, and the close waits (bounded) until the client's kernel has
  // acknowledged both: the answer is then the client's to read, whatever it
  // is still writing.
  awaitable<void> answer_unread(tcp::socket& sock, const FakeReply& reply) {
    beast::error_code ignored;
    if (reply.mode == FakeReply::Mode::kStallBeforeHead) {
      co_await stall();
      co_return;
    }
    if (reply.mode != FakeReply::Mode::kCloseBeforeHead) {
      std::string answer = status_line(reply);
      answer += fmt::format("Content-Length: {}\r\n\r\n", reply.content_length.value_or(reply.body->size()));
      std::size_t len = reply.body->size();
      if (reply.mode == FakeReply::Mode::kCloseAfterBody) len = std::min(len, reply.cut_after);
      if (reply.mode != FakeReply::Mode::kStallAfterHead) answer.append(reply.body->data(), len);
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(answer), kTuple);
      if (wec) co_return;
      if (reply.mode == FakeReply::Mode::kStallAfterHead) {
        co_await stall();
        co_return;
      }
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int unacked = 1;
      // The ioctl overwrites `unacked` with the bytes not yet acknowledged. A failing ioctl ends
      // the wait too, and the timer leaves the thread to other connections between polls.
      while (::ioctl(sock.native_handle(), SIOCOUTQ, &unacked) == 0 && unacked > 0 &&
             std::chrono::steady_clock::now() < until) {
        asio::steady_timer t(io, std::chrono::milliseconds(1));
        co_await t.async_wait(kTuple);
      }
    }
    sock.close(ignored);
  }

  // One request with a body, counted from its head until its answer is
  // written or its connection ends.
  struct BodyInFlight {
    // Null until start(), so a request without a body is never counted down.
    Impl* impl = nullptr;
    void start(Impl& i) {
      impl = &i;
      const std::size_t now = ++i.bodies_now;
      std::size_t peak = i.bodies_peak.load();
      // A failed exchange reloads `peak`. With now = 3 and peak = 2 it stores 3; if another thread
      // stored 4 first, peak reads 4 and the loop ends without lowering it.
      while (now > peak && !i.bodies_peak.compare_exchange_weak(peak, now)) {
      }
    }
    ~BodyInFlight() {
      if (impl != nullptr) --impl->bodies_now;
    }
  };

  // The reading of one body at `rate` bytes a second (0: unpaced).
  struct Pacer {
    std::uint64_t rate = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::uint64_t bytes = 0;
    std::size_t piece(std::size_t room) const { return rate > 0 ? std::min(room, kPacedPiece) : room; }
  };

  // Waits until `got` more bytes are within the pacer's rate.
  awaitable<void> pace(Pacer& p, std::size_t got) {
    if (p.rate == 0) co_return;
    p.bytes += got;
    // Due time follows from the total since `start`, not from each piece, so a late wake-up is
    // made up by the next pieces. At 1,000,000 bytes a second, 500,000 bytes are due 0.5 s after
    // the start; if they took 0.6 s there is no wait.
    const auto due = p.start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(p.bytes) / p.rate));
    if (due <= std::chrono::steady_clock::now()) co_return;
    asio::steady_timer t(io, due);
    co_await t.async_wait(kTuple);
  }

  awaitable<void> stall() {
    // Held until the server stops; the test's client gives up first.
    asio::steady_timer t(io, std::chrono::hours(1));
    co_await t.async_wait(kTuple);
  }

  // The coroutine owns the socket, so every co_return here also closes the connection.
  awaitable<void> serve(tcp::socket sock) {
    // Kept across requests: reading a head may take in bytes beyond it, which belong to the body
    // or to the next request.
    beast::flat_buffer buf;
    std::vector<char> scratch(256 * 1024);
    for (;;) {
      // A Beast parser handles one message, hence a new one for each request.
      http::request_parser<http::buffer_body> parser;
      // Beast's default limit for request bodies would reject large uploads.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto [ec, n] = co_await http::async_read_header(sock, buf, parser, kTuple);
      if (ec) co_return;
      RecordedRequest req;
      req.method = std::string(parser.get().method_string());
      req.target = std::string(parser.get().target());
      for (const auto& f : parser.get()) {
        std::string name(f.name_string());
        // tolower is undefined for negative values, which a plain char can hold.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // When a header name is repeated, the last value wins.
        req.headers[name] = std::string(f.value());
      }
      if (std::optional<FakeReply> early = head_reply(req)) {
        if (record_requests) {
          std::lock_guard lock(mu);
          // Recorded before the answer is written, so a test that has received the reply finds the
          // request in requests().
          seen.push_back(std::move(req));
        }
        co_await answer_unread(sock, *early);
        co_return;
      }
      // Lives until the end of this loop turn, so the body stays counted through the delay, a
      // stall and the writing of the answer.
      BodyInFlight in_flight;
      Pacer pacer;
      if (parser.chunked() || parser.content_length().value_or(0) > 0) {
        in_flight.start(*this);
        // Loaded once for each body; a change of rate leaves a body under way alone.
        pacer.rate = body_rate.load();
        if (pacer.rate > 0) {
          beast::error_code ignored;
          sock.set_option(asio::socket_base::receive_buffer_size(kPacedReceiveBuffer), ignored);
        }
      }
      // A body of known length goes straight from the socket into the
      // scratch buffer (as fast as the client can send).
      const bool direct = parser.content_length() && !parser.chunked() && !parser.is_done();
      if (direct) {
        const auto len = parser.content_length();
        std::uint64_t left = *len;
        // The part of the body that came in with the head. Of a 1000-byte body with 300 bytes
        // buffered, 300 are taken here and 700 from the socket; the minimum leaves bytes of a
        // following request in `buf`.
        const std::size_t early = std::min<std::uint64_t>(left, buf.size());
        if (keep_bodies) req.body.append(static_cast<const char*>(buf.data().data()), early);
        buf.consume(early);
        left -= early;
        req.body_size += early;
        co_await pace(pacer, early);
        while (left > 0) {
          auto [rec, got] = co_await sock.async_read_some(
              asio::buffer(scratch.data(), std::min<std::uint64_t>(left, pacer.piece(scratch.size()))), kTuple);
          if (rec) co_return;
          left -= got;
          req.body_size += got;
          if (keep_bodies) req.body.append(scratch.data(), got);
          co_await pace(pacer, got);
        }
      }
      while (!direct && !parser.is_done()) {
        const std::size_t room = pacer.piece(scratch.size());
        // The parser writes through this pointer and counts the size down, so both are set anew
        // before each read.
        parser.get().body().data = scratch.data();
        parser.get().body().size = room;
        auto [rec, rn] = co_await http::async_read(sock, buf, parser, kTuple);
        // need_buffer only says that the scratch buffer is full while more body follows.
        if (rec && rec != http::error::need_buffer) co_return;
        // The size now holds the unused room: 262144 offered and 262044 left means 100 bytes
        // arrived.
        const std::size_t got = room - parser.get().body().size;
        req.body_size += got;
        if (keep_bodies) req.body.append(scratch.data(), got);
        co_await pace(pacer, got);
      }
      // Runs on an io thread and blocks it; with a single thread no other connection moves
      // meanwhile, which is why a slow answer is scripted with `delay`.
      FakeReply reply = handler(req);
      if (record_requests) {
        std::lock_guard lock(mu);
        // Comes after the handler call, since the move empties `req`.
        seen.push_back(std::move(req));
      }
      if (reply.delay.count() > 0) {
        asio::steady_timer pause(io, reply.delay);
        co_await pause.async_wait(kTuple);
      }
      if (reply.mode == FakeReply::Mode::kStallBeforeHead) {
        co_await stall();
        co_return;
      }
      if (reply.mode == FakeReply::Mode::kCloseBeforeHead) co_return;
      std::string head = status_line(reply);
      if (reply.chunk_bytes > 0) {
        head += "Transfer-Encoding: chunked\r\n\r\n";
        auto [hec, hn] = co_await asio::async_write(sock, asio::buffer(head), kTuple);
        if (hec) co_return;
        const std::string& body = *reply.body;
        // A 10-byte body with chunk_bytes 4 goes out as chunks of 4, 4 and 2 bytes.
        for (std::size_t at = 0; at < body.size(); at += reply.chunk_bytes) {
          const std::size_t len = std::min(reply.chunk_bytes, body.size() - at);
          const std::string size_line = fmt::format("{:x}\r\n", len);
          // Refers to `size_line` and the body without copying; both must live until the write has
          // completed.
          const std::array<asio::const_buffer, 3> piece{asio::buffer(size_line), asio::buffer(body.data() + at, len),
                                                        asio::buffer("\r\n", 2)};
          auto [cec, cn] = co_await asio::async_write(sock, piece, kTuple);
          if (cec) co_return;
        }
        // The chunk of size zero tells the client that the body is complete.
        auto [eec, en] = co_await asio::async_write(sock, asio::buffer("0\r\n\r\n", 5), kTuple);
        if (eec) co_return;
        continue;
      }
      // An override can promise more than is sent: 100 over a 10-byte body leaves the client
      // waiting for 90 bytes.
      head += fmt::format("Content-Length: {}\r\n\r\n", reply.content_length.value_or(reply.body->size()));
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(head), kTuple);
      if (wec) co_return;
      if (reply.mode == FakeReply::Mode::kStallAfterHead) {
        co_await stall();
        co_return;
      }
      std::size_t len = reply.body->size();
      // Only the bytes are cut, not the length announced above: a 10-byte body with cut_after 4
      // still declares 10.
      if (reply.mode == FakeReply::Mode::kCloseAfterBody) len = std::min(len, reply.cut_after);
      auto [bec, bn] = co_await asio::async_write(sock, asio::buffer(reply.body->data(), len), kTuple);
      if (bec || reply.mode == FakeReply::Mode::kCloseAfterBody) {
        beast::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a stalled one does not hold up accepting.
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }
};

FakeHttpServer::FakeHttpServer(Handler handler, bool keep_bodies, bool record_requests, std::size_t threads)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->keep_bodies = keep_bodies;
  impl_->record_requests = record_requests;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Read after the bind, when the port 0 asked for has been replaced by a real one.
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the threads start, because run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  }
}

FakeHttpServer::~FakeHttpServer() {
  impl_->io.stop();
  // The threads use `impl_`, so they must end before it is destroyed; a handler still running is
  // waited for.
  for (std::thread& t : impl_->threads) t.join();
}

std::string FakeHttpServer::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

void FakeHttpServer::set_head_handler(HeadHandler head_handler) {
  auto h = std::make_shared<const HeadHandler>(std::move(head_handler));
  std::lock_guard lock(impl_->mu);
  impl_->head_handler = std::move(h);
}

void FakeHttpServer::set_body_read_rate(std::uint64_t bytes_per_second) { impl_->body_rate = bytes_per_second; }

std::size_t FakeHttpServer::peak_bodies_in_flight() const { return impl_->bodies_peak.load(); }

// Starts from the bodies under way: with 2 in flight the new peak is 2, not 0.
void FakeHttpServer::reset_peak_bodies_in_flight() { impl_->bodies_peak = impl_->bodies_now.load(); }

}  // namespace vorn::testing
