// One unary call on a completion queue of the environment, as a lazy dwirl
// task: nothing is created or sent until the task is first polled.
//
// The call's state is shared between the task and gRPC's tag. Dropping the
// task before the answer came cancels the call (TryCancel); the state then
// lives on until gRPC has delivered the call's completion.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/channel.h>

#include "base/result.h"
#include "dwirl/future/task.h"
#include "plax_proto/grpc/body_codec.h"
#include "plax_proto/grpc/call_options.h"
#include "plax_proto/grpc/environment.h"
#include "plax_proto/grpc/grpc_error.h"

namespace plax_proto::grpc {

// Sends `body` on `path` (e.g. "/plaxpb.PLAX/GetMembers") and yields the
// answer's bytes. Fails with QueueShutdown (nothing created) once the queue
// is shut down, with RpcFailure for a non-OK status (a message that came with
// it is dropped), and with a codec error when the status is OK but no message
// came.
dwirl::future::Task<vorn::base::Result<std::string, GrpcError>> unary_call_bytes(
    std::shared_ptr<::grpc::Channel> channel, std::shared_ptr<CompletionQueue> cq,
    std::string path, std::string body, CallOptions options);

// The same with the request encoded and the answer decoded through the body
// codec; a body that does not decode fails the call with a codec error.
template <WireMessage Resp, WireMessage Req>
dwirl::future::Task<vorn::base::Result<Resp, GrpcError>> unary_call(
    std::shared_ptr<::grpc::Channel> channel, std::shared_ptr<CompletionQueue> cq,
    std::string path, Req request, CallOptions options) {
  auto body = encode_body(request);
  if (!body.ok()) co_return std::move(body).error();
  auto bytes = co_await unary_call_bytes(std::move(channel), std::move(cq), std::move(path),
                                         std::move(body).value(), std::move(options));
  if (!bytes.ok()) co_return std::move(bytes).error();
  co_return decode_body<Resp>(std::move(bytes).value());
}

}  // namespace plax_proto::grpc
