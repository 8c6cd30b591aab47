/*
 * Sorts gRPC paths by exact, case-sensitive comparison: the service prefix first, then the rest as
 * a method name. The two functions differ on an unknown method of a known service: plax_call_kind
 * gives nullopt while is_placement_service stays true, so a caller can tell it from a call to
 * another service.
 */
#include "testing/fake_plax/plax_paths.h"

#include <array>

namespace vorn::testing {
namespace {

// The closing slash keeps a longer service name such as "/plaxpb.PLAXExtra/Tso" from matching, and
// leaves just "Tso" once the prefix is cut from "/plaxpb.PLAX/Tso".
constexpr std::string_view kPlaxPrefix = "/plaxpb.PLAX/";
constexpr std::string_view kResourceManagerPrefix = "/resource_manager.ResourceManager/";

// Every unary method of plaxpb.PLAX the client may call.
constexpr std::array<std::string_view, 21> kUnaryMethods = {
    "GetMembers",      "Bootstrap",       "IsBootstrapped",   "IsSnapshotRecovering",
    "GetStore",        "PutStore",        "GetAllStores",     "StoreHeartbeat",
    "GetRegion",       "GetRegionByID",   "ScanRegions",      "AskSplit",
    "AskBatchSplit",   "ReportBatchSplit", "GetClusterConfig", "ScatterRegion",
    "GetGCSafePoint",  "UpdateServiceGCSafePoint", "GetOperator", "ReportMinResolvedTS",
    "AllocID",
};

}  // namespace

std::optional<PlaxCallKind> plax_call_kind(std::string_view path) {
  if (path.starts_with(kResourceManagerPrefix)) {
    if (path.substr(kResourceManagerPrefix.size()) == "AcquireTokenBuckets") return PlaxCallKind::kIdleDuplex;
    return std::nullopt;
  }
  if (!path.starts_with(kPlaxPrefix)) return std::nullopt;
  const std::string_view method = path.substr(kPlaxPrefix.size());
  if (method == "Tso") return PlaxCallKind::kTso;
  if (method == "RegionHeartbeat") return PlaxCallKind::kIdleDuplex;
  if (method == "ReportBuckets") return PlaxCallKind::kClientStream;
  for (std::string_view m : kUnaryMethods) {
    if (m == method) return PlaxCallKind::kUnary;
  }
  return std::nullopt;
}

bool is_placement_service(std::string_view path) {
  return path.starts_with(kPlaxPrefix) || path.starts_with(kResourceManagerPrefix);
}

}  // namespace vorn::testing
