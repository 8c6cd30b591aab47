// One answer of a fake gRPC service (meta, placement) to one call: a response
// message, raw response bytes (for answers no well-behaved encoder would
// produce), or a gRPC status; optionally sent only some time after the
// request arrived.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include <google/protobuf/message.h>

#include "vorn_grpc/codec/grpc_status.h"

namespace vorn::testing {

class FakeAnswer {
 public:
  // A response with `message`'s bytes (encoded now, so later changes to
  // `message` do not show).
  static FakeAnswer response(const google::protobuf::Message& message);
  // A response whose body is exactly `bytes`.
  static FakeAnswer raw_response(std::string bytes);
  // The call ends with `status` and its metadata as trailers. Code kOk ends
  // it OK without any message, a fault a real service never commits.
  static FakeAnswer status(vorn::grpc::GrpcStatus status);
  static FakeAnswer status(vorn::grpc::GrpcCode code, std::string message);
  // The default answer: an empty response, which every response message of
  // the service reads as `status` Success.
  static FakeAnswer success() { return raw_response({}); }

  // The same answer, sent `delay` after the request arrived. A client whose
  // deadline passes first sees its own timeout; stopping the service cuts the
  // wait short.
  FakeAnswer after(std::chrono::milliseconds delay) &&;

  bool is_status() const { return std::holds_alternative<vorn::grpc::GrpcStatus>(body_); }
  // Precondition: !is_status().
  const std::string& bytes() const { return std::get<std::string>(body_); }
  // Precondition: is_status().
  const vorn::grpc::GrpcStatus& grpc_status() const {
    return std::get<vorn::grpc::GrpcStatus>(body_);
  }
  std::chrono::milliseconds delay() const { return delay_; }

 private:
  explicit FakeAnswer(std::variant<std::string, vorn::grpc::GrpcStatus> body)
      : body_(std::move(body)) {}

  std::variant<std::string, vorn::grpc::GrpcStatus> body_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace vorn::testing
