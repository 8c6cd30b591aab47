/*
 * Builds answers that hold either response bytes or a status in one variant, with a delay that
 * stays zero unless set.
 */
#include "testing/fake_meta_service/fake_answer.h"

#include "vorn_grpc/codec/decode.h"

namespace vorn::testing {

FakeAnswer FakeAnswer::response(const google::protobuf::Message& message) {
  return FakeAnswer(vorn::grpc::codec::encode(message));
}

FakeAnswer FakeAnswer::raw_response(std::string bytes) { return FakeAnswer(std::move(bytes)); }

FakeAnswer FakeAnswer::status(vorn::grpc::GrpcStatus status) {
  return FakeAnswer(std::move(status));
}

FakeAnswer FakeAnswer::status(vorn::grpc::GrpcCode code, std::string message) {
  return FakeAnswer(vorn::grpc::GrpcStatus{code, std::move(message), {}});
}

// Callable only on an rvalue, so it chains onto a factory, as in success().after(600s).
FakeAnswer FakeAnswer::after(std::chrono::milliseconds delay) && {
  delay_ = delay;
  return std::move(*this);
}

}  // namespace vorn::testing
