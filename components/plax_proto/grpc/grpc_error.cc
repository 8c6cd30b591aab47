/*
 * Builds the GrpcError kinds that carry data and turns an error into one line of text. Each
 * factory fills just the fields of its kind and leaves the others at their defaults, and
 * to_string() reads back the fields that belong to kind_.
 */
#include "plax_proto/grpc/grpc_error.h"

#include <array>

#include <fmt/format.h>

namespace plax_proto::grpc {

GrpcError GrpcError::call_failure(grpc_call_error code) {
  GrpcError e(GrpcErrorKind::kCallFailure);
  e.call_error_ = code;
  return e;
}

GrpcError GrpcError::codec(std::string reason) {
  GrpcError e(GrpcErrorKind::kCodec);
  e.message_ = std::move(reason);
  return e;
}

GrpcError GrpcError::rpc_failure(int status_code, std::string message) {
  GrpcError e(GrpcErrorKind::kRpcFailure);
  e.status_code_ = status_code;
  e.message_ = std::move(message);
  return e;
}

std::string GrpcError::to_string() const {
  switch (kind_) {
    case GrpcErrorKind::kQueueShutdown:
      return "QueueShutdown";
    case GrpcErrorKind::kCallFailure:
      return fmt::format("create call fail: {}", grpc_call_error_to_string(call_error_));
    case GrpcErrorKind::kCodec:
      return fmt::format("Codec({})", message_);
    case GrpcErrorKind::kRpcFailure:
      return fmt::format("RpcFailure: {}-{} {}", status_code_, status_code_name(status_code_),
                         message_);
  }
  // Reached only if kind_ holds a value outside the enum, since each enumerator returns above.
  return "unknown gRPC error";
}

std::string_view status_code_name(int code) {
  // The index is the status code itself, so the order must stay that of gRPC's numbering: entry 4
  // is DEADLINE_EXCEEDED.
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",           "CANCELLED",         "UNKNOWN",          "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED", "NOT_FOUND",    "ALREADY_EXISTS",   "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",  "OUT_OF_RANGE",
      "UNIMPLEMENTED", "INTERNAL",         "UNAVAILABLE",      "DATA_LOSS",
      "UNAUTHENTICATED"};
  // The sign is tested before the cast to size_t; -1 and 17 both give UNKNOWN, the name that code
  // 2 has too.
  if (code < 0 || code >= static_cast<int>(kNames.size())) return "UNKNOWN";
  return kNames[static_cast<size_t>(code)];
}

}  // namespace plax_proto::grpc
