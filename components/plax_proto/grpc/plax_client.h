// The client stubs of the placement service: `plaxpb_grpc::PlaxClient` for
// the methods of "plaxpb.PLAX" and `resource_manager_grpc::
// ResourceManagerClient` for the one method of
// "resource_manager.ResourceManager", both over one channel.
//
// A stub keeps one completion queue of the environment for every call it
// makes; copies share the channel and the queue, and one stub may be used by
// several threads at once. Calls go through gRPC's generic stub, so the bytes
// on the wire are the body codec's.
//
// The eleven blocking methods (`*_opt` with a request) park the calling
// thread until the environment's polling thread delivers the answer. Never
// call them inside an executor (an Asio runtime thread, a dwirl pool task, a
// completion of the environment): that parks a thread the answer may need. A
// debug build stops the process when that happens (blocking_check.h);
// every blocking operation built on these stubs inherits the check.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>

#include "dwirl/future/block_on.h"
#include "plax_proto/grpc/blocking_check.h"
#include "plax_proto/grpc/environment.h"
#include "plax_proto/grpc/methods.h"
#include "plax_proto/grpc/stream_call.h"
#include "plax_proto/grpc/unary_call.h"
#include "plax_proto/plaxpb.pb.h"
#include "plax_proto/resource_manager.pb.h"

namespace plaxpb_grpc {

using plax_proto::grpc::CallOptions;
using plax_proto::grpc::GrpcError;

using TsoStream = plax_proto::grpc::DuplexStream<plaxpb::TsoRequest, plaxpb::TsoResponse>;
using RegionHeartbeatStream =
    plax_proto::grpc::DuplexStream<plaxpb::RegionHeartbeatRequest, plaxpb::RegionHeartbeatResponse>;
using ReportBucketsStream =
    plax_proto::grpc::ClientStream<plaxpb::ReportBucketsRequest, plaxpb::ReportBucketsResponse>;

// The call a method record describes, as a lazy task (see unary_call.h).
template <typename Req, typename Resp>
dwirl::future::Task<GrpcResult<Resp>> method_call(
    std::shared_ptr<::grpc::Channel> channel,
    std::shared_ptr<plax_proto::grpc::CompletionQueue> cq, Method<Req, Resp> method, Req request,
    plax_proto::grpc::CallOptions options) {
  auto body = method.encode_request(request);
  if (!body.ok()) co_return std::move(body).error();
  std::string path(method.path);
  std::string bytes_out = std::move(body).value();
  auto bytes = co_await plax_proto::grpc::unary_call_bytes(
      std::move(channel), std::move(cq), std::move(path), std::move(bytes_out),
      std::move(options));
  if (!bytes.ok()) co_return std::move(bytes).error();
  co_return method.decode_response(std::move(bytes).value());
}

class PlaxClient {
 public:
  // Precondition: `env` outlives every call made through this stub.
  PlaxClient(std::shared_ptr<::grpc::Channel> channel, plax_proto::grpc::Environment& env)
      : channel_(std::move(channel)), cq_(env.pick_cq()) {}

  // One unary call of any method: a lazy task (nothing is sent before its
  // first poll) that yields the decoded answer or the call's GrpcError.
  template <plax_proto::grpc::WireMessage Resp, plax_proto::grpc::WireMessage Req>
  dwirl::future::Task<GrpcResult<Resp>> unary_call_async(std::string_view path, Req request,
                                                         CallOptions options) const {
    return plax_proto::grpc::unary_call<Resp>(channel_, cq_, std::string(path), std::move(request),
                                              std::move(options));
  }

  dwirl::future::Task<GrpcResult<plaxpb::GetMembersResponse>> get_members_async(
      plaxpb::GetMembersRequest request, CallOptions options) const {
    return unary_call_async<plaxpb::GetMembersResponse>(kGetMembersPath, std::move(request),
                                                        std::move(options));
  }

  // One unary call made from a method record (kGetRegionMethod, ...), as
  // unary_call_async.
  template <typename Req, typename Resp>
  dwirl::future::Task<GrpcResult<Resp>> call_async(const Method<Req, Resp>& method, Req request,
                                                   CallOptions options) const {
    return method_call(channel_, cq_, method, std::move(request), std::move(options));
  }

  // The blocking unary methods. Each sends `request` (read, not copied; only
  // the encoder's size pass touches it) on its path with `options` passed
  // through as they are (timeout or none, metadata, flags) and waits for the
  // answer. Fails with QueueShutdown (nothing sent) once the environment is
  // shut down, CallFailure when gRPC refuses the call, RpcFailure for a
  // non-OK status (DEADLINE_EXCEEDED when the timeout passes; a message that
  // came with the status is not decoded), and a codec error when an OK
  // status comes with a body that does not decode, or with none. No retry:
  // retrying, reconnecting and reading the answer's header are the caller's.
  GrpcResult<plaxpb::BootstrapResponse> bootstrap_opt(const plaxpb::BootstrapRequest& request,
                                                      const CallOptions& options) const;
  GrpcResult<plaxpb::IsBootstrappedResponse> is_bootstrapped_opt(
      const plaxpb::IsBootstrappedRequest& request, const CallOptions& options) const;
  GrpcResult<plaxpb::AllocIdResponse> alloc_id_opt(const plaxpb::AllocIdRequest& request,
                                                   const CallOptions& options) const;
  GrpcResult<plaxpb::IsSnapshotRecoveringResponse> is_snapshot_recovering_opt(
      const plaxpb::IsSnapshotRecoveringRequest& request, const CallOptions& options) const;
  GrpcResult<plaxpb::GetStoreResponse> get_store_opt(const plaxpb::GetStoreRequest& request,
                                                     const CallOptions& options) const;
  GrpcResult<plaxpb::PutStoreResponse> put_store_opt(const plaxpb::PutStoreRequest& request,
                                                     const CallOptions& options) const;
  GrpcResult<plaxpb::GetAllStoresResponse> get_all_stores_opt(
      const plaxpb::GetAllStoresRequest& request, const CallOptions& options) const;
  GrpcResult<plaxpb::ScanRegionsResponse> scan_regions_opt(
      const plaxpb::ScanRegionsRequest& request, const CallOptions& options) const;
  GrpcResult<plaxpb::GetClusterConfigResponse> get_cluster_config_opt(
      const plaxpb::GetClusterConfigRequest& request, const CallOptions& options) const;
  GrpcResult<plaxpb::ScatterRegionResponse> scatter_region_opt(
      const plaxpb::ScatterRegionRequest& request, const CallOptions& options) const;
  GrpcResult<plaxpb::GetOperatorResponse> get_operator_opt(
      const plaxpb::GetOperatorRequest& request, const CallOptions& options) const;

  // The one procedure behind every blocking method: the method's record
  // says the path and the codecs.
  template <typename Req, typename Resp>
  GrpcResult<Resp> blocking_call(const Method<Req, Resp>& method, const Req& request,
                                 const CallOptions& options) const {
    plax_proto::grpc::debug_check_outside_executor("a blocking placement-service stub");
    auto body = method.encode_request(request);
    if (!body.ok()) return std::move(body).error();
    auto bytes = dwirl::future::block_on(plax_proto::grpc::unary_call_bytes(
        channel_, cq_, std::string(method.path), std::move(body).value(), options));
    if (!bytes.ok()) return std::move(bytes).error();
    return method.decode_response(std::move(bytes).value());
  }

  // The stream openers: each creates its call and starts it (QueueShutdown
  // when the queue is shut down: no call is created), sends nothing and
  // returns the request sender and the response receiver.
  GrpcResult<TsoStream> tso_opt(const CallOptions& options) const;
  GrpcResult<RegionHeartbeatStream> region_heartbeat_opt(const CallOptions& options) const;
  GrpcResult<ReportBucketsStream> report_buckets_opt(const CallOptions& options) const;

  const std::shared_ptr<::grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  std::shared_ptr<plax_proto::grpc::CompletionQueue> cq_;
};

}  // namespace plaxpb_grpc

namespace resource_manager_grpc {

inline constexpr std::string_view kAcquireTokenBucketsPath = plaxpb_grpc::kAcquireTokenBucketsPath;

using TokenBucketsStream = plax_proto::grpc::DuplexStream<resource_manager::TokenBucketsRequest,
                                                          resource_manager::TokenBucketsResponse>;

class ResourceManagerClient {
 public:
  // Precondition: `env` outlives every call made through this stub.
  ResourceManagerClient(std::shared_ptr<::grpc::Channel> channel,
                        plax_proto::grpc::Environment& env)
      : channel_(std::move(channel)), cq_(env.pick_cq()) {}

  // Opens the AcquireTokenBuckets stream as PlaxClient's openers do.
  plaxpb_grpc::GrpcResult<TokenBucketsStream> acquire_token_buckets_opt(
      const plax_proto::grpc::CallOptions& options) const;

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  std::shared_ptr<plax_proto::grpc::CompletionQueue> cq_;
};

}  // namespace resource_manager_grpc
