// The failure of a call on the placement service's channel, in the four forms
// the connection layer tells apart: the queue was already shut down, the gRPC
// core refused to start the call, the body could not be encoded or decoded,
// or the call ended with a status other than OK.
#pragma once

#include <grpc/grpc.h>

#include <string>
#include <string_view>

namespace plax_proto::grpc {

enum class GrpcErrorKind {
  kQueueShutdown,  // the completion queue was shut down: nothing was created
  kCallFailure,    // the core refused the call; carries its call-error code
  kCodec,          // a body that does not encode or decode; carries the reason
  kRpcFailure,     // the call ended with a non-OK status code and message
};

class GrpcError {
 public:
  static GrpcError queue_shutdown() { return GrpcError(GrpcErrorKind::kQueueShutdown); }
  static GrpcError call_failure(grpc_call_error code);
  static GrpcError codec(std::string reason);
  static GrpcError rpc_failure(int status_code, std::string message);

  GrpcErrorKind kind() const { return kind_; }
  // The core's code; GRPC_CALL_OK unless kind() is kCallFailure.
  grpc_call_error call_error() const { return call_error_; }
  // The status code of an RPC failure; 0 for the other kinds.
  int status_code() const { return status_code_; }
  // The status message of an RPC failure, or the reason of a codec error.
  const std::string& message() const { return message_; }
  // Whether the call was started at all: false when the queue was shut down
  // or the core refused it, so that no time was spent on the wire.
  bool call_started() const {
    return kind_ != GrpcErrorKind::kQueueShutdown && kind_ != GrpcErrorKind::kCallFailure;
  }

  // One line for logs and error texts:
  //   "QueueShutdown"
  //   "create call fail: GRPC_CALL_ERROR_TOO_MANY_OPERATIONS"
  //   "Codec(invalid enum value)"
  //   "RpcFailure: 4-DEADLINE_EXCEEDED Deadline Exceeded"
  std::string to_string() const;

  friend bool operator==(const GrpcError&, const GrpcError&) = default;

 private:
  explicit GrpcError(GrpcErrorKind kind) : kind_(kind) {}

  GrpcErrorKind kind_;
  grpc_call_error call_error_ = GRPC_CALL_OK;
  int status_code_ = 0;
  std::string message_;
};

// The upper-case name of a gRPC status code ("DEADLINE_EXCEEDED"); "UNKNOWN"
// for a number outside 0..16.
std::string_view status_code_name(int code);

}  // namespace plax_proto::grpc
