// The methods of the placement service's two gRPC services: every method path
// with its call kind and message types (one table, so that every caller names
// a method by the same constant), and the method record a call is made from.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"
#include "plax_proto/grpc/body_codec.h"
#include "plax_proto/grpc/grpc_error.h"
#include "plax_proto/plaxpb.pb.h"

namespace plaxpb_grpc {

enum class CallKind {
  kUnary,
  kClientStreaming,
  kServerStreaming,
  kDuplexStreaming,
};

inline constexpr std::string_view kGetMembersPath = "/plaxpb.PLAX/GetMembers";
inline constexpr std::string_view kTsoPath = "/plaxpb.PLAX/Tso";
inline constexpr std::string_view kBootstrapPath = "/plaxpb.PLAX/Bootstrap";
inline constexpr std::string_view kIsBootstrappedPath = "/plaxpb.PLAX/IsBootstrapped";
inline constexpr std::string_view kIsSnapshotRecoveringPath = "/plaxpb.PLAX/IsSnapshotRecovering";
inline constexpr std::string_view kGetStorePath = "/plaxpb.PLAX/GetStore";
inline constexpr std::string_view kPutStorePath = "/plaxpb.PLAX/PutStore";
inline constexpr std::string_view kGetAllStoresPath = "/plaxpb.PLAX/GetAllStores";
inline constexpr std::string_view kStoreHeartbeatPath = "/plaxpb.PLAX/StoreHeartbeat";
inline constexpr std::string_view kRegionHeartbeatPath = "/plaxpb.PLAX/RegionHeartbeat";
inline constexpr std::string_view kGetRegionPath = "/plaxpb.PLAX/GetRegion";
inline constexpr std::string_view kGetRegionByIdPath = "/plaxpb.PLAX/GetRegionByID";
inline constexpr std::string_view kScanRegionsPath = "/plaxpb.PLAX/ScanRegions";
inline constexpr std::string_view kAskSplitPath = "/plaxpb.PLAX/AskSplit";
inline constexpr std::string_view kAskBatchSplitPath = "/plaxpb.PLAX/AskBatchSplit";
inline constexpr std::string_view kReportBatchSplitPath = "/plaxpb.PLAX/ReportBatchSplit";
inline constexpr std::string_view kGetClusterConfigPath = "/plaxpb.PLAX/GetClusterConfig";
inline constexpr std::string_view kScatterRegionPath = "/plaxpb.PLAX/ScatterRegion";
inline constexpr std::string_view kGetGcSafePointPath = "/plaxpb.PLAX/GetGCSafePoint";
inline constexpr std::string_view kUpdateServiceGcSafePointPath =
    "/plaxpb.PLAX/UpdateServiceGCSafePoint";
inline constexpr std::string_view kGetOperatorPath = "/plaxpb.PLAX/GetOperator";
inline constexpr std::string_view kReportBucketsPath = "/plaxpb.PLAX/ReportBuckets";
inline constexpr std::string_view kReportMinResolvedTsPath = "/plaxpb.PLAX/ReportMinResolvedTS";
inline constexpr std::string_view kAllocIdPath = "/plaxpb.PLAX/AllocID";
inline constexpr std::string_view kAcquireTokenBucketsPath =
    "/resource_manager.ResourceManager/AcquireTokenBuckets";

// One method: its path, call kind and the full protobuf names of its request
// and response types.
struct MethodPath {
  std::string_view path;
  CallKind kind;
  std::string_view request_type;
  std::string_view response_type;
};

// Every method of "plaxpb.PLAX" and "resource_manager.ResourceManager"; none
// is server streaming.
inline constexpr std::array<MethodPath, 25> kMethodPaths = {{
    {kGetMembersPath, CallKind::kUnary, "plaxpb.GetMembersRequest", "plaxpb.GetMembersResponse"},
    {kTsoPath, CallKind::kDuplexStreaming, "plaxpb.TsoRequest", "plaxpb.TsoResponse"},
    {kBootstrapPath, CallKind::kUnary, "plaxpb.BootstrapRequest", "plaxpb.BootstrapResponse"},
    {kIsBootstrappedPath, CallKind::kUnary, "plaxpb.IsBootstrappedRequest",
     "plaxpb.IsBootstrappedResponse"},
    {kIsSnapshotRecoveringPath, CallKind::kUnary, "plaxpb.IsSnapshotRecoveringRequest",
     "plaxpb.IsSnapshotRecoveringResponse"},
    {kGetStorePath, CallKind::kUnary, "plaxpb.GetStoreRequest", "plaxpb.GetStoreResponse"},
    {kPutStorePath, CallKind::kUnary, "plaxpb.PutStoreRequest", "plaxpb.PutStoreResponse"},
    {kGetAllStoresPath, CallKind::kUnary, "plaxpb.GetAllStoresRequest",
     "plaxpb.GetAllStoresResponse"},
    {kStoreHeartbeatPath, CallKind::kUnary, "plaxpb.StoreHeartbeatRequest",
     "plaxpb.StoreHeartbeatResponse"},
    {kRegionHeartbeatPath, CallKind::kDuplexStreaming, "plaxpb.RegionHeartbeatRequest",
     "plaxpb.RegionHeartbeatResponse"},
    {kGetRegionPath, CallKind::kUnary, "plaxpb.GetRegionRequest", "plaxpb.GetRegionResponse"},
    {kGetRegionByIdPath, CallKind::kUnary, "plaxpb.GetRegionByIdRequest",
     "plaxpb.GetRegionResponse"},
    {kScanRegionsPath, CallKind::kUnary, "plaxpb.ScanRegionsRequest",
     "plaxpb.ScanRegionsResponse"},
    {kAskSplitPath, CallKind::kUnary, "plaxpb.AskSplitRequest", "plaxpb.AskSplitResponse"},
    {kAskBatchSplitPath, CallKind::kUnary, "plaxpb.AskBatchSplitRequest",
     "plaxpb.AskBatchSplitResponse"},
    {kReportBatchSplitPath, CallKind::kUnary, "plaxpb.ReportBatchSplitRequest",
     "plaxpb.ReportBatchSplitResponse"},
    {kGetClusterConfigPath, CallKind::kUnary, "plaxpb.GetClusterConfigRequest",
     "plaxpb.GetClusterConfigResponse"},
    {kScatterRegionPath, CallKind::kUnary, "plaxpb.ScatterRegionRequest",
     "plaxpb.ScatterRegionResponse"},
    {kGetGcSafePointPath, CallKind::kUnary, "plaxpb.GetGcSafePointRequest",
     "plaxpb.GetGcSafePointResponse"},
    {kUpdateServiceGcSafePointPath, CallKind::kUnary, "plaxpb.UpdateServiceGcSafePointRequest",
     "plaxpb.UpdateServiceGcSafePointResponse"},
    {kGetOperatorPath, CallKind::kUnary, "plaxpb.GetOperatorRequest",
     "plaxpb.GetOperatorResponse"},
    {kReportBucketsPath, CallKind::kClientStreaming, "plaxpb.ReportBucketsRequest",
     "plaxpb.ReportBucketsResponse"},
    {kReportMinResolvedTsPath, CallKind::kUnary, "plaxpb.ReportMinResolvedTsRequest",
     "plaxpb.ReportMinResolvedTsResponse"},
    {kAllocIdPath, CallKind::kUnary, "plaxpb.AllocIdRequest", "plaxpb.AllocIdResponse"},
    {kAcquireTokenBucketsPath, CallKind::kDuplexStreaming, "resource_manager.TokenBucketsRequest",
     "resource_manager.TokenBucketsResponse"},
}};

template <typename T>
using GrpcResult = vorn::base::Result<T, plax_proto::grpc::GrpcError>;

// What a call is made from: the call kind, the full path, the request's
// encoder and the response's decoder, all through the strict body codec. The
// reverse codecs are set only where a caller needs both directions of a
// method (GetRegion); elsewhere they are null.
template <typename Req, typename Resp>
struct Method {
  using Request = Req;
  using Response = Resp;

  CallKind kind;
  std::string_view path;
  GrpcResult<std::string> (*encode_request)(const Req&);
  GrpcResult<Resp> (*decode_response)(std::string);
  GrpcResult<Req> (*decode_request)(std::string) = nullptr;
  GrpcResult<std::string> (*encode_response)(const Resp&) = nullptr;
};

// The record of a unary method on `path`, with the two codecs a client uses.
template <typename Req, typename Resp>
constexpr Method<Req, Resp> unary_method(std::string_view path) {
  return {CallKind::kUnary, path, &plax_proto::grpc::encode_body<Req>,
          &plax_proto::grpc::decode_body<Resp>};
}

// GetRegion's one shared record, with all four codecs: the asynchronous
// region query sends through it, and tests and fakes read requests and write
// answers with the same codecs.
inline constexpr Method<plaxpb::GetRegionRequest, plaxpb::GetRegionResponse> kGetRegionMethod{
    CallKind::kUnary,
    kGetRegionPath,
    &plax_proto::grpc::encode_body<plaxpb::GetRegionRequest>,
    &plax_proto::grpc::decode_body<plaxpb::GetRegionResponse>,
    &plax_proto::grpc::decode_body<plaxpb::GetRegionRequest>,
    &plax_proto::grpc::encode_body<plaxpb::GetRegionResponse>,
};

}  // namespace plaxpb_grpc
