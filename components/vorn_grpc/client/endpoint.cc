/*
 * Reduces an endpoint text to a gRPC target and a TLS flag by narrowing one view: scheme first,
 * then a trailing slash, then the host and port split. The checks run in that order, so the first
 * broken rule decides the error. The target is copied into a string, so it does not depend on the
 * input's storage.
 */
#include "vorn_grpc/client/endpoint.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace vorn::grpc {
namespace {

base::Error invalid(std::string message) {
  return base::Error(base::ErrorKind::kInvalidInput, std::move(message));
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char p, char c) {
           return std::tolower(static_cast<unsigned char>(c)) == p;
         });
}

// The port text of "host:port" or "[v6]:port"; empty when there is none.
// `host_end` receives the length of the host part.
std::string_view port_of(std::string_view authority, size_t& host_end) {
  size_t colon;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      host_end = authority.size();
      return {};
    }
    // Searching from the bracket skips the address's own colons: in "[::1]:1234" the match is at
    // index 5, not 1.
    colon = authority.find(':', close);
  } else {
    colon = authority.rfind(':');
  }
  if (colon == std::string_view::npos) {
    host_end = authority.size();
    return {};
  }
  host_end = colon;
  return authority.substr(colon + 1);
}

}  // namespace

base::Result<GrpcEndpoint> parse_grpc_endpoint(std::string_view endpoint) {
  GrpcEndpoint out;
  std::string_view rest = endpoint;
  if (starts_with_nocase(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (starts_with_nocase(rest, "https://")) {
    rest.remove_prefix(8);
    out.tls = true;
  } else if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    return invalid(fmt::format("unsupported scheme \"{}\" (expected http or https)",
                               rest.substr(0, sep)));
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos) {
    return invalid("a path is not allowed after the host and port");
  }
  if (std::any_of(rest.begin(), rest.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c));
      })) {
    return invalid("whitespace or control characters are not allowed");
  }

  size_t host_end = 0;
  std::string_view port = port_of(rest, host_end);
  if (host_end == 0) return invalid("the host is empty");
  // "meta" gives `host_end` 4 of 4, so no port; "meta:" gives 4 of 5, a port that is present but
  // empty.
  if (host_end < rest.size()) {
    unsigned value = 0;
    // from_chars stops at the first non-digit, so "12ab" is caught by the end pointer, while 65536
    // parses and fails the range check.
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value == 0 ||
        value > 65535) {
      return invalid(fmt::format("invalid port \"{}\"", port));
    }
    out.target = std::string(rest);
  } else {
    out.target = fmt::format("{}:{}", rest, out.tls ? 443 : 80);
  }
  return out;
}

}  // namespace vorn::grpc
