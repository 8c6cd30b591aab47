/*
 * Splits an S3 endpoint URL into lower-cased host, port and base path, then combines those parts
 * with a bucket and key into the addresses one request needs. parse() returns an error for a URL
 * it cannot take, so make_target() has no failure path of its own and relies on a non-empty,
 * bracket-free host and a base path without a trailing slash. Neither function keeps state between
 * calls.
 */
#include "vorn_common/s3/endpoint.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "vorn_common/s3/sigv4.h"

namespace vorn::common::s3 {

using base::Error;
using base::ErrorKind;
using base::Result;

Result<Endpoint> Endpoint::parse(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return Error(ErrorKind::kInvalidInput, fmt::format("Invalid S3 endpoint {:?}: {}", url, why));
  };
  Endpoint ep;
  std::string_view rest;
  auto lower_starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (lower_starts("https://")) {
    ep.tls = true;
    rest = url.substr(8);
  } else if (lower_starts("http://")) {
    rest = url.substr(7);
  } else {
    return bad("the scheme must be http or https");
  }
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // With no slash in the rest, substr(npos) would throw, so the path is set empty by hand.
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return bad("user information is not supported");
  if (path.find_first_of("?#") != std::string_view::npos || authority.find_first_of("?#") != std::string_view::npos) {
    return bad("query and fragment are not supported");
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 literal");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after the IPv6 literal");
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return bad("missing host");
  if (!port.empty()) {
    // At most five digits reach stoul, so it cannot throw; 65535 passes and 65536 does not.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535) {
      return bad("bad port");
    }
  }
  ep.host.assign(host);
  std::transform(ep.host.begin(), ep.host.end(), ep.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string_view default_port = ep.tls ? "443" : "80";
  ep.default_port = port.empty() || port == default_port;
  ep.port.assign(port.empty() ? default_port : port);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  ep.base_path.assign(path);
  return ep;
}

RequestTarget make_target(const Endpoint& ep, bool use_path_style, std::string_view bucket,
                          std::string_view key) {
  RequestTarget t;
  t.connect_host = ep.host;
  t.port = ep.port;
  // parse() has split off the port, so a colon left in the host means an IPv6 address; the Host
  // header gets its brackets back, while connect_host stays bare.
  const bool v6 = ep.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + ep.host + "]" : ep.host;
  std::string path = ep.base_path;
  if (use_path_style) {
    path += "/" + uri_encode(bucket, false);
    if (!key.empty()) path += "/" + uri_encode(key, true);
    t.sni_host = ep.host;
  } else {
    host = std::string(bucket) + "." + host;
    // An IP literal has no name to put the bucket label in front of for the
    // resolver; the bucket then travels in the Host header alone.
    const bool ip_literal = v6 || std::all_of(ep.host.begin(), ep.host.end(), [](char c) {
                              return (c >= '0' && c <= '9') || c == '.';
                            });
    if (!ip_literal) t.connect_host = std::string(bucket) + "." + ep.host;
    t.sni_host = std::string(bucket) + "." + ep.host;
    // An empty key still yields a path ending in "/" here, whereas path style stops after the
    // bucket.
    path += "/" + uri_encode(key, true);
  }
  t.host_header = ep.default_port ? host : host + ":" + ep.port;
  t.canonical_uri = path;
  return t;
}

}  // namespace vorn::common::s3
