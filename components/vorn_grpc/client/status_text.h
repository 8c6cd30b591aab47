// The text of a gRPC status inside our error messages, the same wherever a
// call's status becomes an `Error`.
#pragma once

#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "vorn_grpc/codec/grpc_status.h"

namespace vorn::grpc {

// The code's canonical name: "OK", "CANCELLED", ... "UNAUTHENTICATED"; a code
// outside the table shows as "CODE_<n>".
inline std::string grpc_code_name(GrpcCode code) {
  static constexpr const char* kNames[] = {
      "OK",        "CANCELLED",         "UNKNOWN",  "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS",    "PERMISSION_DENIED",  "RESOURCE_EXHAUSTED",
      "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL",
      "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return kNames[n];
  return fmt::format("CODE_{}", n);
}

// "gRPC status 14 (UNAVAILABLE): connection refused".
inline std::string grpc_status_text(const GrpcStatus& status) {
  return fmt::format("gRPC status {} ({}): {}", static_cast<int>(status.code),
                     grpc_code_name(status.code), status.message);
}

// The status as an error of kind kRemote whose one message is its text.
inline base::Error grpc_status_error(const GrpcStatus& status) {
  return base::Error(base::ErrorKind::kRemote, grpc_status_text(status));
}

}  // namespace vorn::grpc
