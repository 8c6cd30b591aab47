#include "testing/s3/fake_http_server.h"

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
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

struct FakeHttpServer::Impl {
  Handler handler;
  bool keep_bodies;
  bool record_requests;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  mutable std::mutex mu;
  std::vector<RecordedRequest> seen;

  awaitable<void> stall() {
    // Held until the server stops; the test's client gives up first.
    asio::steady_timer t(io, std::chrono::hours(1));
    co_await t.async_wait(kTuple);
  }

  awaitable<void> serve(tcp::socket sock) {
    beast::flat_buffer buf;
    std::vector<char> scratch(256 * 1024);
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto [ec, n] = co_await http::async_read_header(sock, buf, parser, kTuple);
      if (ec) co_return;
      RecordedRequest req;
      req.method = std::string(parser.get().method_string());
      req.target = std::string(parser.get().target());
      for (const auto& f : parser.get()) {
        std::string name(f.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        req.headers[name] = std::string(f.value());
      }
      // A body of known length goes straight from the socket into the
      // scratch buffer (as fast as the client can send).
      const bool direct = parser.content_length() && !parser.chunked() && !parser.is_done();
      if (direct) {
        const auto len = parser.content_length();
        std::uint64_t left = *len;
        const std::size_t early = std::min<std::uint64_t>(left, buf.size());
        if (keep_bodies) req.body.append(static_cast<const char*>(buf.data().data()), early);
        buf.consume(early);
        left -= early;
        req.body_size += early;
        while (left > 0) {
          auto [rec, got] = co_await sock.async_read_some(
              asio::buffer(scratch.data(), std::min<std::uint64_t>(left, scratch.size())), kTuple);
          if (rec) co_return;
          left -= got;
          req.body_size += got;
          if (keep_bodies) req.body.append(scratch.data(), got);
        }
      }
      while (!direct && !parser.is_done()) {
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        auto [rec, rn] = co_await http::async_read(sock, buf, parser, kTuple);
        if (rec && rec != http::error::need_buffer) co_return;
        const std::size_t got = scratch.size() - parser.get().body().size;
        req.body_size += got;
        if (keep_bodies) req.body.append(scratch.data(), got);
      }
      FakeReply reply = handler(req);
      if (record_requests) {
        std::lock_guard lock(mu);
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
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                     std::string(http::obsolete_reason(static_cast<http::status>(reply.status))));
      for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
      if (reply.chunk_bytes > 0) {
        head += "Transfer-Encoding: chunked\r\n\r\n";
        auto [hec, hn] = co_await asio::async_write(sock, asio::buffer(head), kTuple);
        if (hec) co_return;
        const std::string& body = *reply.body;
        for (std::size_t at = 0; at < body.size(); at += reply.chunk_bytes) {
          const std::size_t len = std::min(reply.chunk_bytes, body.size() - at);
          const std::string size_line = fmt::format("{:x}\r\n", len);
          const std::array<asio::const_buffer, 3> piece{asio::buffer(size_line), asio::buffer(body.data() + at, len),
                                                        asio::buffer("\r\n", 2)};
          auto [cec, cn] = co_await asio::async_write(sock, piece, kTuple);
          if (cec) co_return;
        }
        auto [eec, en] = co_await asio::async_write(sock, asio::buffer("0\r\n\r\n", 5), kTuple);
        if (eec) co_return;
        continue;
      }
      head += fmt::format("Content-Length: {}\r\n\r\n", reply.content_length.value_or(reply.body->size()));
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(head), kTuple);
      if (wec) co_return;
      if (reply.mode == FakeReply::Mode::kStallAfterHead) {
        co_await stall();
        co_return;
      }
      std::size_t len = reply.body->size();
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
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  }
}

FakeHttpServer::~FakeHttpServer() {
  impl_->io.stop();
  for (std::thread& t : impl_->threads) t.join();
}

std::string FakeHttpServer::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace vorn::testing
