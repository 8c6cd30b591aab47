// Parsing of the endpoint texts that name a gRPC peer in the configuration,
// e.g. "http://127.0.0.1:1234", "https://meta.example:443" or "10.0.0.5:50051".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vorn::grpc {

struct GrpcEndpoint {
  std::string target;  // "host:port", as gRPC's channel factory takes it
  bool tls = false;    // true for the https scheme
};

// Splits an endpoint into a channel target and the transport security.
// "http://" (or no scheme) means plaintext and "https://" TLS; a missing port
// becomes 80 or 443 by scheme. One trailing "/" is allowed, any other path,
// an empty host, a bad port or another scheme is an error of kind
// kInvalidInput that says which.
base::Result<GrpcEndpoint> parse_grpc_endpoint(std::string_view endpoint);

}  // namespace vorn::grpc
