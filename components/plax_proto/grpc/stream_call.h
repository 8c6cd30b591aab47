// Streaming calls on a completion queue of the environment: an opener, and
// the two ends of an open stream (the request sender and the response
// receiver) as dwirl tasks.
//
// gRPC allows one read and one write in flight per call; each end therefore
// runs one operation at a time (await a send before the next send, a read
// before the next read), while the two ends may run concurrently.
//
// Lifetime: the call's state is shared by both ends and by every tag gRPC
// still holds. A sender released before it closed its side cancels the call,
// and so does a receiver released before the call ended; the state is freed
// only after gRPC delivered the last outstanding completion.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include "base/result.h"
#include "dwirl/future/task.h"
#include "plax_proto/grpc/body_codec.h"
#include "plax_proto/grpc/call_options.h"
#include "plax_proto/grpc/completion.h"
#include "plax_proto/grpc/environment.h"
#include "plax_proto/grpc/grpc_error.h"

namespace plax_proto::grpc {

enum class StreamKind {
  kDuplex,        // many requests, many responses
  kClientStream,  // many requests, one response
};

// One open stream's call. Members are destroyed bottom up: the reader-writer
// before the context that owns its call, the hold last.
struct StreamCall {
  explicit StreamCall(CqHold h) : hold(std::move(h)) {}

  CqHold hold;
  ::grpc::ClientContext context;
  ::grpc::ByteBuffer write_buffer;
  ::grpc::ByteBuffer read_buffer;
  ::grpc::Status status;
  uint32_t write_flags = 0;
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> rw;
  Completion started;
  Completion initial_metadata;
  Completion written;
  Completion read;
  Completion finished;
  // Set by the sender's end of writes and by the receiver's reading of the
  // final status; each end cancels on release unless its own flag is set.
  std::atomic<bool> writes_done{false};
  std::atomic<bool> ended{false};
  std::optional<GrpcError> end_error;  // receiver side only, once ended
};

// Takes a hold on `cq` (QueueShutdown when it is shut down: no call is
// created), creates the call on `path` with `options` (deadline, metadata,
// flags) and starts it: a duplex stream also asks for the server's initial
// metadata at once. Sends no message.
vorn::base::Result<std::shared_ptr<StreamCall>, GrpcError> open_stream_call(
    const std::shared_ptr<::grpc::Channel>& channel, CompletionQueue& cq, const std::string& path,
    const CallOptions& options, StreamKind kind);

// Sends one message's bytes (with `write_flags`). Fails with RpcFailure when
// the call has already ended (its status then goes to the receiver).
dwirl::future::Task<vorn::base::Result<void, GrpcError>> stream_write(
    std::shared_ptr<StreamCall> call, std::string bytes, uint32_t write_flags);
// Tells the server that no more messages follow.
dwirl::future::Task<vorn::base::Result<void, GrpcError>> stream_writes_done(
    std::shared_ptr<StreamCall> call);
// The next message's bytes; nullopt once the stream ended with status OK;
// RpcFailure when it ended with another status. After the end, every read
// gives the same outcome again.
dwirl::future::Task<vorn::base::Result<std::optional<std::string>, GrpcError>> stream_read(
    std::shared_ptr<StreamCall> call);

// One end of a stream: a share of the call that cancels it when released
// before the end's own direction finished (`done` names that flag). Move-only.
class StreamEnd {
 public:
  StreamEnd(std::shared_ptr<StreamCall> call, std::atomic<bool> StreamCall::*done)
      : call_(std::move(call)), done_(done) {}
  StreamEnd(StreamEnd&& o) noexcept : call_(std::move(o.call_)), done_(o.done_) {}
  StreamEnd& operator=(StreamEnd&& o) noexcept {
    if (this != &o) {
      release();
      call_ = std::move(o.call_);
      done_ = o.done_;
    }
    return *this;
  }
  StreamEnd(const StreamEnd&) = delete;
  StreamEnd& operator=(const StreamEnd&) = delete;
  ~StreamEnd() { release(); }

  // Cancels the call: both ends then fail or end.
  void cancel() { call_->context.TryCancel(); }

 protected:
  std::shared_ptr<StreamCall> call_;

 private:
  void release() {
    if (call_ && !((*call_).*done_).load()) call_->context.TryCancel();
    call_.reset();
  }
  std::atomic<bool> StreamCall::*done_;
};

// The request side; released before the end of writes, it cancels the call.
template <WireMessage Req>
class StreamSender : public StreamEnd {
 public:
  explicit StreamSender(std::shared_ptr<StreamCall> call)
      : StreamEnd(std::move(call), &StreamCall::writes_done) {}

  // Encodes and sends `message` with the call options' write flags. The task
  // keeps the call alive by itself; one send or close at a time.
  dwirl::future::Task<vorn::base::Result<void, GrpcError>> send(Req message) {
    return send_encoded(call_, std::move(message));
  }
  // Signals the end of writes.
  dwirl::future::Task<vorn::base::Result<void, GrpcError>> close() {
    return stream_writes_done(call_);
  }

 private:
  static dwirl::future::Task<vorn::base::Result<void, GrpcError>> send_encoded(
      std::shared_ptr<StreamCall> call, Req message) {
    auto bytes = encode_body(message);
    if (!bytes.ok()) co_return std::move(bytes).error();
    const uint32_t flags = call->write_flags;
    auto written = co_await stream_write(std::move(call), std::move(bytes).value(), flags);
    co_return written;
  }
};

// The response side of a duplex stream; released before the call ended, it
// cancels the call.
template <WireMessage Resp>
class StreamReceiver : public StreamEnd {
 public:
  explicit StreamReceiver(std::shared_ptr<StreamCall> call)
      : StreamEnd(std::move(call), &StreamCall::ended) {}

  // The next response; nullopt at the end of the stream (status OK);
  // RpcFailure for another final status; a codec error for a response that
  // does not decode.
  dwirl::future::Task<vorn::base::Result<std::optional<Resp>, GrpcError>> next() {
    return next_decoded(call_);
  }

 private:
  static dwirl::future::Task<vorn::base::Result<std::optional<Resp>, GrpcError>> next_decoded(
      std::shared_ptr<StreamCall> call) {
    auto bytes = co_await stream_read(std::move(call));
    if (!bytes.ok()) co_return std::move(bytes).error();
    if (!bytes.value()) co_return std::optional<Resp>();
    auto message = decode_body<Resp>(std::move(*bytes.value()));
    if (!message.ok()) co_return std::move(message).error();
    co_return std::optional<Resp>(std::move(message).value());
  }
};

// The single response of a client stream; released before the call ended,
// it cancels the call.
template <WireMessage Resp>
class ClientStreamReceiver : public StreamEnd {
 public:
  explicit ClientStreamReceiver(std::shared_ptr<StreamCall> call)
      : StreamEnd(std::move(call), &StreamCall::ended) {}

  // The server's one answer, awaited once the sender has closed its side.
  // RpcFailure for a non-OK status, a codec error when the status is OK but
  // no message (or one that does not decode) came.
  dwirl::future::Task<vorn::base::Result<Resp, GrpcError>> response() {
    return response_decoded(call_);
  }

 private:
  static dwirl::future::Task<vorn::base::Result<Resp, GrpcError>> response_decoded(
      std::shared_ptr<StreamCall> call) {
    auto first = co_await stream_read(call);
    if (!first.ok()) co_return std::move(first).error();
    if (!first.value()) co_return GrpcError::codec("the response carried no message");
    // The final status decides; a message that came with a failure is dropped.
    auto end = co_await stream_read(std::move(call));
    if (!end.ok()) co_return std::move(end).error();
    co_return decode_body<Resp>(std::move(*first.value()));
  }
};

template <WireMessage Req, WireMessage Resp>
struct DuplexStream {
  StreamSender<Req> sender;
  StreamReceiver<Resp> receiver;
};

template <WireMessage Req, WireMessage Resp>
struct ClientStream {
  StreamSender<Req> sender;
  ClientStreamReceiver<Resp> receiver;
};

template <WireMessage Req, WireMessage Resp>
vorn::base::Result<DuplexStream<Req, Resp>, GrpcError> open_duplex(
    const std::shared_ptr<::grpc::Channel>& channel, CompletionQueue& cq, const std::string& path,
    const CallOptions& options) {
  auto call = open_stream_call(channel, cq, path, options, StreamKind::kDuplex);
  if (!call.ok()) return std::move(call).error();
  return DuplexStream<Req, Resp>{StreamSender<Req>(call.value()),
                                 StreamReceiver<Resp>(call.value())};
}

template <WireMessage Req, WireMessage Resp>
vorn::base::Result<ClientStream<Req, Resp>, GrpcError> open_client_stream(
    const std::shared_ptr<::grpc::Channel>& channel, CompletionQueue& cq, const std::string& path,
    const CallOptions& options) {
  auto call = open_stream_call(channel, cq, path, options, StreamKind::kClientStream);
  if (!call.ok()) return std::move(call).error();
  return ClientStream<Req, Resp>{StreamSender<Req>(call.value()),
                                 ClientStreamReceiver<Resp>(call.value())};
}

}  // namespace plax_proto::grpc
