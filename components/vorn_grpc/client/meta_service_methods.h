// The methods of the meta service and their paths on the wire.
#pragma once

#include <array>
#include <string_view>

namespace vorn::grpc {

enum class MetaMethod {
  kWorkerNodeHeartbeat,
  kAppendBaseFragMeta,
  kAppendDeltaFragMeta,
  kFinishCompactFragments,
  kFinishImportPartitionBuild,
};

inline constexpr std::array<MetaMethod, 5> kAllMetaMethods = {
    MetaMethod::kWorkerNodeHeartbeat, MetaMethod::kAppendBaseFragMeta,
    MetaMethod::kAppendDeltaFragMeta, MetaMethod::kFinishCompactFragments,
    MetaMethod::kFinishImportPartitionBuild,
};

// The method's path, e.g. "/vorn.MetaService/WorkerNodeHeartbeat"; a static
// string.
constexpr std::string_view meta_method_path(MetaMethod m) {
  switch (m) {
    case MetaMethod::kWorkerNodeHeartbeat: return "/vorn.MetaService/WorkerNodeHeartbeat";
    case MetaMethod::kAppendBaseFragMeta: return "/vorn.MetaService/AppendBaseFragMeta";
    case MetaMethod::kAppendDeltaFragMeta: return "/vorn.MetaService/AppendDeltaFragMeta";
    case MetaMethod::kFinishCompactFragments: return "/vorn.MetaService/FinishCompactFragments";
    case MetaMethod::kFinishImportPartitionBuild:
      return "/vorn.MetaService/FinishImportPartitionBuild";
  }
  return {};
}

}  // namespace vorn::grpc
