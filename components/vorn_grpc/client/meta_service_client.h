// The worker node's client of the meta service (`vorn.MetaService`).
//
// One client holds one gRPC channel; copies share it, so a copy is cheap and
// may be handed to every task that reports to the meta service.
//
// When a call cannot start. Before each call the client asks the channel to
// connect and waits, up to the connect timeout (never past the call's own
// deadline), until the channel is READY. The call is then not sent and fails
// with status 2 (unknown) "Service was not ready: {}" when
//   - the channel is in TRANSIENT_FAILURE: the braces hold the transport's
//     error, as gRPC reports it for a fail-fast call on that channel;
//   - it is still connecting at the end of the wait: the braces say so.
// gRPC's answer to a fail-fast call on a failed channel is the only way to
// learn the transport's error, so in that state the request does go to the
// channel, which fails it without sending it. Should the channel recover in
// that instant, the call goes through and its outcome passes on as usual,
// except that a 14 (unavailable) from the service itself would then read as
// not ready.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/channel.h>

#include "base/result.h"
#include "vorn_grpc/client/grpc_result.h"
#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::grpc {

struct MetaServiceClientOptions {
  // The whole operation, connection wait included, ends by then.
  std::chrono::milliseconds call_timeout{std::chrono::seconds(30)};
  // How long a call waits for the channel to become READY.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // gRPC's reconnect backoff grows up to this, so a restarted meta service is
  // reached again within about this time.
  std::chrono::milliseconds max_reconnect_backoff{std::chrono::seconds(5)};
  // Responses above this size fail with status 8; heartbeat answers carry
  // whole shard descriptions, so the limit is well above gRPC's 4 MiB.
  int max_response_bytes = 64 * 1024 * 1024;
};

class MetaServiceClient {
 public:
  // Opens a channel to `endpoint` ("http://host:port", "https://host:port" or
  // "host:port"); https uses TLS against the system's trusted roots. The
  // channel connects lazily, on the first call, so the only errors here are
  // those of the endpoint text (kind kInvalidInput).
  static base::Result<MetaServiceClient> connect(std::string_view endpoint,
                                                 MetaServiceClientOptions options = {});

  // Each operation sends one request on its method's path and gives the
  // decoded response, or the call's gRPC status: the meta service's status
  // unchanged (code, message, trailing metadata), 13 (internal) with
  // "failed to decode Protobuf message: " and the decoder's text for a
  // response that does not decode, 2 for a channel that cannot take the call
  // (see above), 4 when the call timeout passes, 1 when the awaiting operation
  // is cancelled. A non-zero `status` inside a response is not an error here.
  // Must be awaited on an executor of the caller's runtime. The request is
  // encoded before the call returns and the returned operation shares the
  // channel, so neither the request nor this client need outlive it.
  boost::asio::awaitable<GrpcResult<vorn::WorkerNodeHeartbeatResponse>> worker_node_heartbeat(
      const vorn::WorkerNodeHeartbeatRequest& request) const;
  boost::asio::awaitable<GrpcResult<vorn::AppendFragMetaResponse>> append_base_frag_meta(
      const vorn::AppendBaseFragMetaRequest& request) const;
  boost::asio::awaitable<GrpcResult<vorn::AppendFragMetaResponse>> append_delta_frag_meta(
      const vorn::AppendDeltaFragMetaRequest& request) const;
  boost::asio::awaitable<GrpcResult<vorn::FinishCompactFragResponse>> finish_compact_fragments(
      const vorn::FinishCompactFragRequest& request) const;
  boost::asio::awaitable<GrpcResult<vorn::FinishImportResponse>> finish_import_partition_build(
      const vorn::FinishImportPartitionBuildRequest& request) const;

  // The channel target, "host:port", for log lines.
  const std::string& target() const;

  // The channel, shared with every copy; for a caller that must see it READY
  // before handing the client on (connect itself is lazy).
  std::shared_ptr<::grpc::Channel> channel() const;

 private:
  struct Shared;
  explicit MetaServiceClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

  template <typename Resp>
  static boost::asio::awaitable<GrpcResult<Resp>> call(std::shared_ptr<const Shared> shared,
                                                       std::string_view path, std::string request);

  std::shared_ptr<const Shared> shared_;
};

}  // namespace vorn::grpc
