// The index engine's own mappings as a metric, read afresh at every gather.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vorn_system/prometheus/family.h"
#include "vorn_system/prometheus/metric_vec.h"

namespace vorn::common::server_util {

// The gauge <ns>_engine_mapped_bytes: the bytes the index engine maps for
// itself, beside the allocator (its arena pages and its largest sort and
// list buffers), so that the allocator's figures plus this one are the
// process's heap in use.
class EngineMemoryCollector : public system::prometheus::Collector {
 public:
  // Fails with the registry's error when the gauge cannot be created.
  static base::Result<std::shared_ptr<EngineMemoryCollector>> create(std::string_view namespace_);

  std::vector<system::prometheus::Desc> desc() const override { return gauge_->desc(); }
  std::vector<system::prometheus::MetricFamily> collect() const override;

 private:
  EngineMemoryCollector() = default;

  std::shared_ptr<system::prometheus::Single<system::prometheus::IntGauge>> gauge_;
};

}  // namespace vorn::common::server_util
