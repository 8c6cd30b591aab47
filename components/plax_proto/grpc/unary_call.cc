#include "plax_proto/grpc/unary_call.h"

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include "vorn_grpc/bytes/byte_buffer.h"
#include "plax_proto/grpc/completion.h"

namespace plax_proto::grpc {
namespace {

// Members are destroyed bottom up: the reader before the context that owns
// its call, the hold last, so the queue can shut down only once the call is
// gone.
struct UnaryState {
  explicit UnaryState(CqHold h) : hold(std::move(h)) {}

  CqHold hold;
  ::grpc::ClientContext context;
  ::grpc::ByteBuffer request;
  ::grpc::ByteBuffer response;
  ::grpc::Status status;
  std::unique_ptr<::grpc::GenericClientAsyncResponseReader> reader;
  Completion finished;
};

// Cancels the call when the task is dropped before the answer came.
struct CancelUnlessAnswered {
  UnaryState* state;
  bool answered = false;
  ~CancelUnlessAnswered() {
    if (!answered) state->context.TryCancel();
  }
};

}  // namespace

dwirl::future::Task<vorn::base::Result<std::string, GrpcError>> unary_call_bytes(
    std::shared_ptr<::grpc::Channel> channel, std::shared_ptr<CompletionQueue> cq,
    std::string path, std::string body, CallOptions options) {
  auto hold = cq->hold();
  if (!hold.ok()) co_return std::move(hold).error();
  auto state = std::make_shared<UnaryState>(std::move(hold).value());
  apply_call_options(options, state->context);
  state->request = vorn::grpc::to_byte_buffer(body);

  ::grpc::GenericStub stub(channel);
  state->reader = stub.PrepareUnaryCall(&state->context, path, state->request, state->hold.cq());
  state->reader->StartCall();
  state->reader->Finish(&state->response, &state->status, state->finished.arm(state));

  CancelUnlessAnswered guard{state.get()};
  co_await state->finished.wait();
  guard.answered = true;

  const ::grpc::Status& status = state->status;
  if (!status.ok()) {
    co_return GrpcError::rpc_failure(static_cast<int>(status.error_code()), status.error_message());
  }
  auto bytes = vorn::grpc::from_byte_buffer(state->response);
  if (!bytes) co_return GrpcError::codec("the response carried no message");
  co_return std::move(*bytes);
}

}  // namespace plax_proto::grpc
