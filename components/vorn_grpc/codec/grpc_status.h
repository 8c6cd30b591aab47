// A gRPC status as the API's edges see it: a code, a message and optional
// metadata. Business failures never travel this way (they are an ErrorCode in
// the response); this is for protocol faults, decode failures and refusals.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorn::grpc {

// The standard gRPC status codes the edges produce or pass on.
enum class GrpcCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct GrpcStatus {
  GrpcCode code = GrpcCode::kOk;
  std::string message;
  Metadata metadata;  // sent as trailers/headers with the status

  bool ok() const { return code == GrpcCode::kOk; }
  friend bool operator==(const GrpcStatus&, const GrpcStatus&) = default;
};

}  // namespace vorn::grpc
