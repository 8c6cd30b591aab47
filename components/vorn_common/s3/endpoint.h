// Where an S3 request goes: the configured endpoint URL taken apart, and the
// connection address, Host header and path of one bucket/key under path-style
// or virtual-host addressing.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vorn::common::s3 {

struct Endpoint {
  bool tls = false;       // https
  std::string host;       // without brackets for IPv6 literals
  std::string port;       // decimal; the scheme's default when the URL has none
  bool default_port = true;
  std::string base_path;  // path of the endpoint URL without trailing "/", often empty

  // Parses "http[s]://host[:port][/path]". Userinfo, query and fragment are
  // refused so that nothing of the URL is silently dropped.
  static base::Result<Endpoint> parse(std::string_view url);
};

struct RequestTarget {
  std::string connect_host;   // what to resolve
  std::string port;
  std::string host_header;    // bucket-prefixed under virtual-host addressing
  std::string canonical_uri;  // uri-encoded path as sent and signed
  std::string sni_host;       // host name for TLS SNI and certificate check
};

// The target of an object request; an empty `key` addresses the bucket itself
// (as ListObjectsV2 does).
RequestTarget make_target(const Endpoint& ep, bool use_path_style, std::string_view bucket,
                          std::string_view key);

}  // namespace vorn::common::s3
