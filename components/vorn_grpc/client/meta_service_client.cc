/*
 * Runs unary calls to the meta service over one lazily connected channel. connect() checks its
 * input and builds the shared state; each operation then encodes its request and passes it, with
 * its method path, to call(). There the call waits for the channel, sends the bytes, and decodes
 * the answer or returns a status. The connection wait and the call itself draw on one deadline,
 * fixed when the coroutine starts.
 */
#include "vorn_grpc/client/meta_service_client.h"

#include <algorithm>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "vorn_grpc/client/channel_readiness.h"
#include "vorn_grpc/client/endpoint.h"
#include "vorn_grpc/client/meta_service_methods.h"
#include "vorn_grpc/client/unary_call.h"
#include "vorn_grpc/codec/decode.h"

namespace asio = boost::asio;

namespace vorn::grpc {

// Filled in by connect() and held as const afterwards, so copies of the client can read it without
// a lock. The const does not reach through `readiness`, which is why wait() can still be called on
// it.
struct MetaServiceClient::Shared {
  std::string target;
  MetaServiceClientOptions options;
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<ChannelReadiness> readiness;
};

namespace {

// Both ways of failing before the call starts end here, so they share one code and prefix. The
// metadata is left empty.
GrpcStatus not_ready(std::string_view transport_error) {
  return GrpcStatus{GrpcCode::kUnknown, fmt::format("Service was not ready: {}", transport_error),
                    {}};
}

// Returns the first option that fails, in the order below.
base::Status check_options(const MetaServiceClientOptions& o) {
  auto invalid = [](std::string_view what) {
    return base::Error(base::ErrorKind::kInvalidInput, fmt::format("{} must be positive", what));
  };
  if (o.call_timeout.count() <= 0) return invalid("the call timeout");
  if (o.connect_timeout.count() <= 0) return invalid("the connect timeout");
  if (o.max_reconnect_backoff.count() <= 0) return invalid("the reconnect backoff");
  if (o.max_response_bytes <= 0) return invalid("the response size limit");
  return {};
}

// Caps at 1 << 30 ms, about 12 days, so that the 64-bit count fits the int a channel argument
// takes. There is no lower bound here: check_options must have refused values of zero or less
// first.
int clamp_ms(std::chrono::milliseconds d) {
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(d.count(), 1 << 30));
}

}  // namespace

base::Result<MetaServiceClient> MetaServiceClient::connect(std::string_view endpoint,
                                                           MetaServiceClientOptions options) {
  auto parsed = parse_grpc_endpoint(endpoint);
  if (!parsed.ok()) {
    return std::move(parsed).error().context(
        fmt::format("invalid meta service endpoint \"{}\"", endpoint));
  }
  VORN_RETURN_IF_ERROR(check_options(options));

  ::grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(options.max_response_bytes);
  int max_backoff = clamp_ms(options.max_reconnect_backoff);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, max_backoff);
  // The first backoff must not exceed the largest: the default 5000 ms starts at 1000, while a
  // maximum of 200 ms also starts at 200.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, std::min(max_backoff, 1000));
  auto credentials = parsed->tls ? ::grpc::SslCredentials(::grpc::SslCredentialsOptions())
                                 : ::grpc::InsecureChannelCredentials();

  auto shared = std::make_shared<Shared>();
  shared->target = parsed->target;
  shared->options = options;
  shared->channel = ::grpc::CreateCustomChannel(parsed->target, credentials, args);
  shared->readiness = std::make_unique<ChannelReadiness>(shared->channel);
  return MetaServiceClient(std::move(shared));
}

// The reference points into the shared state, so it is valid only while some copy of the client,
// or a running call, holds that state.
const std::string& MetaServiceClient::target() const { return shared_->target; }

std::shared_ptr<::grpc::Channel> MetaServiceClient::channel() const { return shared_->channel; }

// Static, so that the coroutine frame holds `shared` instead of a pointer to a client that may be
// gone.
template <typename Resp>
asio::awaitable<GrpcResult<Resp>> MetaServiceClient::call(std::shared_ptr<const Shared> shared,
                                                          std::string_view path,
                                                          std::string request) {
  // `shared` keeps the channel and its readiness watcher alive until the call
  // ends, even if every copy of the client is dropped meanwhile; `path` is one
  // of the static method paths.
  const auto start = std::chrono::system_clock::now();
  const auto deadline = start + shared->options.call_timeout;
  // With the defaults the wait ends 10 s after the start and the call after 30 s; with a call
  // timeout of 300 ms both end at 300 ms.
  const auto connect_deadline = std::min(start + shared->options.connect_timeout, deadline);

  grpc_connectivity_state state = co_await shared->readiness->wait(connect_deadline);
  // wait() returns early for READY or a failure, so these two states mean that time ran out. The
  // milliseconds reported are the time allowed, not the time measured.
  if (state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(connect_deadline - start);
    co_return not_ready(fmt::format("no connection to {} within {} ms (channel {})",
                                    shared->target, waited.count(),
                                    connectivity_state_name(state)));
  }
  const bool channel_failed = state != GRPC_CHANNEL_READY;

  GrpcResult<std::string> outcome =
      co_await unary_call(shared->channel, std::string(path), std::move(request), deadline);
  if (auto* status = std::get_if<GrpcStatus>(&outcome)) {
    // Both conditions are needed: a 14 on a channel that was READY is passed on as the call's own
    // status, and other codes keep their meaning even after a failed wait.
    if (channel_failed && status->code == GrpcCode::kUnavailable) {
      co_return not_ready(status->message);
    }
    co_return std::move(*status);
  }
  auto decoded = codec::decode<Resp>(std::get<std::string>(outcome));
  if (!decoded.ok()) {
    co_return GrpcStatus{GrpcCode::kInternal,
                         "failed to decode Protobuf message: " + decoded.error().message(),
                         {}};
  }
  co_return std::move(decoded).value();
}

asio::awaitable<GrpcResult<vorn::WorkerNodeHeartbeatResponse>>
MetaServiceClient::worker_node_heartbeat(const vorn::WorkerNodeHeartbeatRequest& request) const {
  // A plain function, not a coroutine: encode() runs right here, and call() takes its arguments by
  // value into its frame. Making this a coroutine would delay the encoding until the first resume,
  // when `request` may be gone. The other operations follow the same pattern.
  return call<vorn::WorkerNodeHeartbeatResponse>(
      shared_, meta_method_path(MetaMethod::kWorkerNodeHeartbeat), codec::encode(request));
}

asio::awaitable<GrpcResult<vorn::AppendFragMetaResponse>> MetaServiceClient::append_base_frag_meta(
    const vorn::AppendBaseFragMetaRequest& request) const {
  return call<vorn::AppendFragMetaResponse>(shared_, meta_method_path(MetaMethod::kAppendBaseFragMeta),
                                            codec::encode(request));
}

asio::awaitable<GrpcResult<vorn::AppendFragMetaResponse>>
MetaServiceClient::append_delta_frag_meta(const vorn::AppendDeltaFragMetaRequest& request) const {
  return call<vorn::AppendFragMetaResponse>(shared_, meta_method_path(MetaMethod::kAppendDeltaFragMeta),
                                            codec::encode(request));
}

asio::awaitable<GrpcResult<vorn::FinishCompactFragResponse>>
MetaServiceClient::finish_compact_fragments(const vorn::FinishCompactFragRequest& request) const {
  return call<vorn::FinishCompactFragResponse>(
      shared_, meta_method_path(MetaMethod::kFinishCompactFragments), codec::encode(request));
}

asio::awaitable<GrpcResult<vorn::FinishImportResponse>>
MetaServiceClient::finish_import_partition_build(
    const vorn::FinishImportPartitionBuildRequest& request) const {
  return call<vorn::FinishImportResponse>(
      shared_, meta_method_path(MetaMethod::kFinishImportPartitionBuild), codec::encode(request));
}

}  // namespace vorn::grpc
