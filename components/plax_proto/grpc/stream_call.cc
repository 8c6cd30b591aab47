#include "plax_proto/grpc/stream_call.h"

#include "vorn_grpc/bytes/byte_buffer.h"

// g++ 12 miscompiles a dwirl task with a co_await inside an if condition:
// its first resume redoes the initial suspend, so the task never starts and
// its poller waits forever. Every co_await here is a statement of its own.

namespace plax_proto::grpc {
namespace {

// A write on a stream whose call did not start or has ended; the final
// status goes to the receiver, which reads it.
GrpcError not_started() {
  return GrpcError::rpc_failure(GRPC_STATUS_UNKNOWN, "the stream's call did not start");
}
GrpcError call_ended() {
  return GrpcError::rpc_failure(GRPC_STATUS_UNKNOWN, "the stream's call has ended");
}

}  // namespace

vorn::base::Result<std::shared_ptr<StreamCall>, GrpcError> open_stream_call(
    const std::shared_ptr<::grpc::Channel>& channel, CompletionQueue& cq, const std::string& path,
    const CallOptions& options, StreamKind kind) {
  auto hold = cq.hold();
  if (!hold.ok()) return std::move(hold).error();
  auto call = std::make_shared<StreamCall>(std::move(hold).value());
  apply_call_options(options, call->context);
  call->write_flags = options.write_flags;

  ::grpc::GenericStub stub(channel);
  call->rw = stub.PrepareCall(&call->context, path, call->hold.cq());
  if (!call->rw) return GrpcError::call_failure(GRPC_CALL_ERROR);
  call->rw->StartCall(call->started.arm(call));
  if (kind == StreamKind::kDuplex) {
    call->rw->ReadInitialMetadata(call->initial_metadata.arm(call));
  }
  return call;
}

dwirl::future::Task<vorn::base::Result<void, GrpcError>> stream_write(
    std::shared_ptr<StreamCall> call, std::string bytes, uint32_t write_flags) {
  // A message goes out only on a started call: the start carries the
  // initial metadata.
  const bool started = co_await call->started.wait();
  if (!started) co_return not_started();
  call->write_buffer = vorn::grpc::to_byte_buffer(bytes);
  call->rw->Write(call->write_buffer, write_options(write_flags), call->written.arm(call));
  const bool written = co_await call->written.wait();
  if (!written) co_return call_ended();
  co_return vorn::base::Result<void, GrpcError>();
}

dwirl::future::Task<vorn::base::Result<void, GrpcError>> stream_writes_done(
    std::shared_ptr<StreamCall> call) {
  const bool started = co_await call->started.wait();
  if (!started) co_return not_started();
  call->writes_done.store(true);
  call->rw->WritesDone(call->written.arm(call));
  const bool done = co_await call->written.wait();
  if (!done) co_return call_ended();
  co_return vorn::base::Result<void, GrpcError>();
}

dwirl::future::Task<vorn::base::Result<std::optional<std::string>, GrpcError>> stream_read(
    std::shared_ptr<StreamCall> call) {
  using Out = vorn::base::Result<std::optional<std::string>, GrpcError>;
  if (!call->ended.load()) {
    call->rw->Read(&call->read_buffer, call->read.arm(call));
    const bool got = co_await call->read.wait();
    if (got) {
      auto bytes = vorn::grpc::from_byte_buffer(call->read_buffer);
      call->read_buffer.Clear();
      if (!bytes) co_return GrpcError::codec("the stream carried an unreadable message");
      co_return Out(std::optional<std::string>(std::move(*bytes)));
    }
    // No more messages: the final status tells how the stream ended.
    call->rw->Finish(&call->status, call->finished.arm(call));
    co_await call->finished.wait();
    if (!call->status.ok()) {
      call->end_error = GrpcError::rpc_failure(static_cast<int>(call->status.error_code()),
                                               call->status.error_message());
    }
    call->ended.store(true);
  }
  if (call->end_error) co_return *call->end_error;
  co_return Out(std::optional<std::string>());
}

}  // namespace plax_proto::grpc
