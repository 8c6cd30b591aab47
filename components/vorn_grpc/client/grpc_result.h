// The outcome of one outgoing gRPC call: the decoded response, or the status
// that ended the call (from the peer, from the transport, or from our own
// decoding of the response).
#pragma once

#include <variant>

#include "vorn_grpc/codec/grpc_status.h"

namespace vorn::grpc {

template <typename T>
using GrpcResult = std::variant<T, GrpcStatus>;

// The status of a failed outcome, or nullptr when it holds a response. The
// pointer is valid as long as `r` is alive and unchanged.
template <typename T>
const GrpcStatus* failed_status(const GrpcResult<T>& r) {
  return std::get_if<GrpcStatus>(&r);
}

}  // namespace vorn::grpc
