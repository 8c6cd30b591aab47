/*
 * Builds the router's own answers as plain values. The two length checks return nothing up to and
 * including their limit, and above it a status whose text quotes the length found. The remaining
 * functions return a kInternal status unconditionally.
 */
#include "vorn_grpc/server/call_statuses.h"

#include <fmt/format.h>

namespace vorn::grpc::worker_service_server {

std::optional<GrpcStatus> check_request_length(std::size_t length) {
  if (length <= kMaxRequestMessageBytes) return std::nullopt;
  return GrpcStatus{GrpcCode::kOutOfRange,
                    fmt::format("Error, message length too large: found {} bytes, the limit is: {} bytes",
                                length, kMaxRequestMessageBytes),
                    {}};
}

std::optional<GrpcStatus> check_response_length(std::uint64_t length) {
  if (length <= kMaxResponseMessageBytes) return std::nullopt;
  return GrpcStatus{
      GrpcCode::kResourceExhausted,
      fmt::format("Cannot return body with more than 4GB of data but got {} bytes", length),
      {}};
}

GrpcStatus missing_request_status() {
  return GrpcStatus{GrpcCode::kInternal, "Missing request message.", {}};
}

GrpcStatus decode_failure_status(const base::Error& error) {
  return GrpcStatus{GrpcCode::kInternal,
                    "failed to decode Protobuf message: " + error.to_string(), {}};
}

// Takes no exception, so what the handler threw cannot reach the client through this text.
GrpcStatus handler_failure_status() {
  return GrpcStatus{GrpcCode::kInternal, "handler failed", {}};
}

}  // namespace vorn::grpc::worker_service_server
