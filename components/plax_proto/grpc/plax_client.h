// The client stubs of the placement service: `plaxpb_grpc::PlaxClient` for
// the methods of "plaxpb.PLAX" and `resource_manager_grpc::
// ResourceManagerClient` for the one method of
// "resource_manager.ResourceManager", both over one channel.
//
// A stub keeps one completion queue of the environment for every call it
// makes; copies share the channel and the queue. Calls go through gRPC's
// generic stub, so the bytes on the wire are the body codec's.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>

#include "plax_proto/grpc/environment.h"
#include "plax_proto/grpc/stream_call.h"
#include "plax_proto/grpc/unary_call.h"
#include "plax_proto/plaxpb.pb.h"
#include "plax_proto/resource_manager.pb.h"

namespace plaxpb_grpc {

inline constexpr std::string_view kGetMembersPath = "/plaxpb.PLAX/GetMembers";
inline constexpr std::string_view kTsoPath = "/plaxpb.PLAX/Tso";
inline constexpr std::string_view kRegionHeartbeatPath = "/plaxpb.PLAX/RegionHeartbeat";
inline constexpr std::string_view kReportBucketsPath = "/plaxpb.PLAX/ReportBuckets";

using plax_proto::grpc::CallOptions;
using plax_proto::grpc::GrpcError;
template <typename T>
using GrpcResult = vorn::base::Result<T, GrpcError>;

using TsoStream = plax_proto::grpc::DuplexStream<plaxpb::TsoRequest, plaxpb::TsoResponse>;
using RegionHeartbeatStream =
    plax_proto::grpc::DuplexStream<plaxpb::RegionHeartbeatRequest, plaxpb::RegionHeartbeatResponse>;
using ReportBucketsStream =
    plax_proto::grpc::ClientStream<plaxpb::ReportBucketsRequest, plaxpb::ReportBucketsResponse>;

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

inline constexpr std::string_view kAcquireTokenBucketsPath =
    "/resource_manager.ResourceManager/AcquireTokenBuckets";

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
