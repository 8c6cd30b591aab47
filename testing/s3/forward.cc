/*
 * Relays one request to a loopback port and turns the peer's answer into a FakeReply. Each call
 * connects, rebuilds the request, writes it and reads one whole response, all synchronously. One
 * filter drops the framing headers in both directions, and the socket and buffer are locals, so
 * calls share no connection.
 */
#include "testing/s3/forward.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

namespace vorn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

FakeReply forward(const RecordedRequest& req, int port) {
  // The framing is this hop's own: the lengths are set again from the body.
  const auto hop_only = [](std::string_view name) {
    // Matches exact bytes, so names must arrive in lower case; reply names are lowered first.
    return name == "content-length" || name == "transfer-encoding" || name == "connection";
  };
  FakeReply out;
  try {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::string_body> ask(http::string_to_verb(req.method), req.target, 11);
    for (const auto& [name, value] : req.headers) {
      if (!hop_only(name)) ask.set(name, value);
    }
    ask.body() = req.body;
    // Must follow the body assignment: a five-byte body gives Content-Length 5.
    ask.prepare_payload();
    http::write(sock, ask);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Beast's default response limit is 8 MB; a larger object would otherwise end as a 502.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read(sock, buf, parser);
    const auto& answer = parser.get();
    out.status = answer.result_int();
    for (const auto& f : answer) {
      std::string name(f.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      // Appending keeps repeated reply headers as separate entries.
      if (!hop_only(name)) out.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    out.body = std::make_shared<const std::string>(answer.body());
  } catch (const std::exception& e) {
    // Drops any status or headers copied before the throw.
    out = FakeReply{};
    out.status = 502;
    out.body = std::make_shared<const std::string>(fmt::format("forward to port {} failed: {}", port, e.what()));
  }
  return out;
}

}  // namespace vorn::testing
