/*
 * Ties each stub method to its path and message types and leaves the work to shared templates. The
 * stream methods pass the stub's channel and queue to open_duplex or open_client_stream, while the
 * blocking ones go through blocking_call, which encodes the request, waits for the answer bytes
 * and decodes them.
 */
#include "plax_proto/grpc/plax_client.h"

namespace plaxpb_grpc {

using plax_proto::grpc::open_client_stream;
using plax_proto::grpc::open_duplex;

// The compiler does not check the message types against the path, so both must agree with the Tso
// row of kMethodPaths.
GrpcResult<TsoStream> PlaxClient::tso_opt(const CallOptions& options) const {
  return open_duplex<plaxpb::TsoRequest, plaxpb::TsoResponse>(channel_, *cq_, std::string(kTsoPath),
                                                              options);
}

GrpcResult<RegionHeartbeatStream> PlaxClient::region_heartbeat_opt(
    const CallOptions& options) const {
  return open_duplex<plaxpb::RegionHeartbeatRequest, plaxpb::RegionHeartbeatResponse>(
      channel_, *cq_, std::string(kRegionHeartbeatPath), options);
}

// ReportBuckets is the one client-streaming method in kMethodPaths: many requests go out and a
// single response comes back, hence the different opener.
GrpcResult<ReportBucketsStream> PlaxClient::report_buckets_opt(const CallOptions& options) const {
  return open_client_stream<plaxpb::ReportBucketsRequest, plaxpb::ReportBucketsResponse>(
      channel_, *cq_, std::string(kReportBucketsPath), options);
}

}  // namespace plaxpb_grpc

namespace resource_manager_grpc {

// Uses this client's own channel and queue; the path names the resource_manager.ResourceManager
// service, not plaxpb.PLAX.
plaxpb_grpc::GrpcResult<TokenBucketsStream> ResourceManagerClient::acquire_token_buckets_opt(
    const plax_proto::grpc::CallOptions& options) const {
  return plax_proto::grpc::open_duplex<resource_manager::TokenBucketsRequest,
                                       resource_manager::TokenBucketsResponse>(
      channel_, *cq_, std::string(kAcquireTokenBucketsPath), options);
}

}  // namespace resource_manager_grpc

namespace plaxpb_grpc {

// The eleven blocking methods: one procedure, one record each.
#define PLAX_BLOCKING_STUB(name, path, Req, Resp)                                        \
  GrpcResult<plaxpb::Resp> PlaxClient::name(const plaxpb::Req& request,                 \
                                            const CallOptions& options) const {         \
    static constexpr auto kMethod = unary_method<plaxpb::Req, plaxpb::Resp>(path);      \
    return blocking_call(kMethod, request, options);                                     \
  }

// Each line expands to a whole member function, so it takes no semicolon. bootstrap_opt, for
// example, gets a compile-time record of kBootstrapPath with the BootstrapRequest encoder and the
// BootstrapResponse decoder, and hands it to blocking_call. A new method needs a matching
// declaration in PlaxClient as well as a line here, and its path must be that of a unary method,
// because unary_method sets that kind whatever the path.
PLAX_BLOCKING_STUB(bootstrap_opt, kBootstrapPath, BootstrapRequest, BootstrapResponse)
PLAX_BLOCKING_STUB(is_bootstrapped_opt, kIsBootstrappedPath, IsBootstrappedRequest,
                   IsBootstrappedResponse)
PLAX_BLOCKING_STUB(alloc_id_opt, kAllocIdPath, AllocIdRequest, AllocIdResponse)
PLAX_BLOCKING_STUB(is_snapshot_recovering_opt, kIsSnapshotRecoveringPath,
                   IsSnapshotRecoveringRequest, IsSnapshotRecoveringResponse)
PLAX_BLOCKING_STUB(get_store_opt, kGetStorePath, GetStoreRequest, GetStoreResponse)
PLAX_BLOCKING_STUB(put_store_opt, kPutStorePath, PutStoreRequest, PutStoreResponse)
PLAX_BLOCKING_STUB(get_all_stores_opt, kGetAllStoresPath, GetAllStoresRequest,
                   GetAllStoresResponse)
PLAX_BLOCKING_STUB(scan_regions_opt, kScanRegionsPath, ScanRegionsRequest, ScanRegionsResponse)
PLAX_BLOCKING_STUB(get_cluster_config_opt, kGetClusterConfigPath, GetClusterConfigRequest,
                   GetClusterConfigResponse)
PLAX_BLOCKING_STUB(scatter_region_opt, kScatterRegionPath, ScatterRegionRequest,
                   ScatterRegionResponse)
PLAX_BLOCKING_STUB(get_operator_opt, kGetOperatorPath, GetOperatorRequest, GetOperatorResponse)

#undef PLAX_BLOCKING_STUB

}  // namespace plaxpb_grpc
