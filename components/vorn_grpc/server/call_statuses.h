// The statuses the router answers with on its own, and the request and
// response size rules behind them. Pure functions; the texts are the ones the
// meta service sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "vorn_grpc/codec/grpc_status.h"

namespace vorn::grpc::worker_service_server {

// Largest request message the router reads; one byte more is refused with 11.
inline constexpr std::size_t kMaxRequestMessageBytes = 4194304;

// The framework's own receive cap. It must sit above kMaxRequestMessageBytes
// so that our check (and its text) decides, and stay finite so that a client
// cannot make the server buffer gigabytes; above it the framework answers 8
// with its own text before the router sees the message.
inline constexpr int kFrameworkReceiveCapBytes = 64 * 1024 * 1024;

// Largest response the 32-bit gRPC length prefix can frame.
inline constexpr std::uint64_t kMaxResponseMessageBytes = 4294967295ULL;

// Status 11 for a request message of `length` bytes above the limit, nothing
// for one within it.
std::optional<GrpcStatus> check_request_length(std::size_t length);

// Status 8 for an encoded response of `length` bytes that cannot be framed.
std::optional<GrpcStatus> check_response_length(std::uint64_t length);

// Status 13 "Missing request message.": the body ended before a message.
GrpcStatus missing_request_status();

// Status 13 "failed to decode Protobuf message: <decoder text>".
GrpcStatus decode_failure_status(const base::Error& error);

// Status 13 for a handler that ended by an exception instead of a result.
GrpcStatus handler_failure_status();

}  // namespace vorn::grpc::worker_service_server
