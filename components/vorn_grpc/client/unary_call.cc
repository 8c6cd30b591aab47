#include "vorn_grpc/client/unary_call.h"

#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "vorn_grpc/bytes/byte_buffer.h"

namespace asio = boost::asio;

namespace vorn::grpc {
namespace {

using Outcome = GrpcResult<std::string>;
using Completion = asio::any_completion_handler<void(Outcome)>;

// Everything the call needs until gRPC reports its end; shared between the
// initiating coroutine, gRPC's completion callback and the cancellation slot.
struct CallState {
  CallState(Completion h, asio::any_io_executor ex)
      : handler(std::move(h)), executor(std::move(ex)) {}

  ::grpc::ClientContext context;
  ::grpc::ByteBuffer request;
  ::grpc::ByteBuffer response;
  Completion handler;
  // The awaiting coroutine's executor, tracked so that the runtime does not
  // run out of work while the call is out.
  asio::any_io_executor executor;
};

Metadata trailing_metadata(const ::grpc::ClientContext& context) {
  Metadata out;
  for (const auto& [key, value] : context.GetServerTrailingMetadata()) {
    out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

// Runs on the caller's executor, after gRPC is done with the call.
void complete(const std::shared_ptr<CallState>& state, const ::grpc::Status& status) {
  asio::get_associated_cancellation_slot(state->handler).clear();
  Outcome outcome = GrpcStatus{static_cast<GrpcCode>(status.error_code()),
                               status.error_message(), trailing_metadata(state->context)};
  if (status.ok()) {
    if (auto bytes = from_byte_buffer(state->response)) {
      outcome = std::move(*bytes);
    } else {
      outcome = GrpcStatus{GrpcCode::kInternal, "the response carried no readable message", {}};
    }
  }
  auto handler = std::move(state->handler);
  std::move(handler)(std::move(outcome));
}

}  // namespace

asio::awaitable<GrpcResult<std::string>> unary_call(std::shared_ptr<::grpc::Channel> channel,
                                                    std::string path, std::string request,
                                                    std::chrono::system_clock::time_point deadline) {
  const asio::any_io_executor executor = asio::prefer(
      co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [&](Completion handler) {
        auto state = std::make_shared<CallState>(std::move(handler), executor);
        state->context.set_deadline(deadline);
        state->context.set_wait_for_ready(false);
        ::grpc::Slice slice(request.data(), request.size());
        state->request = ::grpc::ByteBuffer(&slice, 1);

        auto slot = asio::get_associated_cancellation_slot(state->handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<CallState>(state)](asio::cancellation_type) {
            if (auto s = weak.lock()) s->context.TryCancel();
          });
        }

        ::grpc::GenericStub stub(channel);
        stub.UnaryCall(&state->context, path, ::grpc::StubOptions(), &state->request,
                       &state->response, [state](::grpc::Status status) mutable {
                         // On a gRPC thread: hand over and return at once.
                         // The caller may finish and its runtime be destroyed
                         // as soon as `complete` ran, so this thread keeps no
                         // counted work after the post: the tracked executor
                         // moves into the handler, the post goes through an
                         // untracked copy.
                         //
                         // The state moves into the handler too: gRPC lets
                         // go of this function only after the call's last
                         // step, and a copy kept here could be the last one.
                         // The state holds the context, which holds the
                         // channel, and a channel must not end on one of
                         // gRPC's callback threads (its end shuts down the
                         // queue that thread serves).
                         auto target = asio::prefer(state->executor,
                                                    asio::execution::outstanding_work.untracked);
                         auto work = std::move(state->executor);
                         asio::post(target, [state = std::move(state), work = std::move(work),
                                             status = std::move(status)] {
                           complete(state, status);
                         });
                       });
      },
      asio::use_awaitable);
}

}  // namespace vorn::grpc
