/*
 * Publishes the engine's mapped byte count as a gauge that is refreshed whenever the collector is
 * gathered.
 */
#include "common/server_util/engine_memory_collector.h"

#include <string>

#include "fulmex/common/populating_allocator.h"

namespace vorn::common::server_util {

namespace prom = system::prometheus;

base::Result<std::shared_ptr<EngineMemoryCollector>> EngineMemoryCollector::create(std::string_view namespace_) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<EngineMemoryCollector> c(new EngineMemoryCollector());
  VORN_ASSIGN_OR_RETURN(
      c->gauge_,
      prom::Single<prom::IntGauge>::create(
          {std::string(namespace_), "", "engine_mapped_bytes",
           "Bytes the index engine maps for itself beside the allocator (arena pages, large buffers)."}));
  return c;
}

std::vector<prom::MetricFamily> EngineMemoryCollector::collect() const {
  // Set before collecting, since the returned family carries the gauge's stored value.
  gauge_->set(static_cast<int64_t>(fulmex::common::engine_mapped_bytes()));
  return gauge_->collect();
}

}  // namespace vorn::common::server_util
