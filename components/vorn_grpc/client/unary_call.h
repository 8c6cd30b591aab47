// One unary gRPC call with opaque bytes, awaited on the Asio runtime.
//
// The call goes through gRPC's generic stub, so the bytes on the wire are
// exactly ours and so is the decoding of the answer. gRPC completes the call
// on one of its own threads; the result is posted to the awaiting coroutine's
// executor, so no caller code ever runs on a gRPC thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/channel.h>

#include "vorn_grpc/client/grpc_result.h"

namespace vorn::grpc {

// Sends `request` on `path` (e.g. "/pkg.Service/Method") over `channel` and
// gives the response's bytes, or the status that ended the call (with the
// peer's trailing metadata). The call is fail-fast and ends by `deadline`.
// Cancelling the awaiting operation cancels the call (status 1).
boost::asio::awaitable<GrpcResult<std::string>> unary_call(
    std::shared_ptr<::grpc::Channel> channel, std::string path, std::string request,
    std::chrono::system_clock::time_point deadline);

}  // namespace vorn::grpc
