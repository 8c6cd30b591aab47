#include "plax_proto/grpc/plax_client.h"

namespace plaxpb_grpc {

using plax_proto::grpc::open_client_stream;
using plax_proto::grpc::open_duplex;

GrpcResult<TsoStream> PlaxClient::tso_opt(const CallOptions& options) const {
  return open_duplex<plaxpb::TsoRequest, plaxpb::TsoResponse>(channel_, *cq_, std::string(kTsoPath),
                                                              options);
}

GrpcResult<RegionHeartbeatStream> PlaxClient::region_heartbeat_opt(
    const CallOptions& options) const {
  return open_duplex<plaxpb::RegionHeartbeatRequest, plaxpb::RegionHeartbeatResponse>(
      channel_, *cq_, std::string(kRegionHeartbeatPath), options);
}

GrpcResult<ReportBucketsStream> PlaxClient::report_buckets_opt(const CallOptions& options) const {
  return open_client_stream<plaxpb::ReportBucketsRequest, plaxpb::ReportBucketsResponse>(
      channel_, *cq_, std::string(kReportBucketsPath), options);
}

}  // namespace plaxpb_grpc

namespace resource_manager_grpc {

plaxpb_grpc::GrpcResult<TokenBucketsStream> ResourceManagerClient::acquire_token_buckets_opt(
    const plax_proto::grpc::CallOptions& options) const {
  return plax_proto::grpc::open_duplex<resource_manager::TokenBucketsRequest,
                                       resource_manager::TokenBucketsResponse>(
      channel_, *cq_, std::string(kAcquireTokenBucketsPath), options);
}

}  // namespace resource_manager_grpc
