/*
 * Creates the allocator and engine collectors in turn and registers them; errors end in the log,
 * since neither function returns a status.
 */
#include "common/server_util/initial_metric.h"

#include "base/log.h"
#include "common/server_util/engine_memory_collector.h"
#include "vorn_system/metrics/allocator_metrics.h"

namespace vorn::common::server_util {

void initial_metric_in(system::prometheus::Registry& registry) {
  auto collector = system::metrics::AllocStatsCollector::create("vorn");
  // A creation error becomes a Status here, so both ways of failing reach the one log call below,
  // and the collector is dereferenced only when it exists.
  base::Status st = collector.ok() ? registry.register_collector(*collector)
                                   : base::Status(std::move(collector).error());
  if (!st.ok()) {
    base::log::target("vorn::common::server_util")
        .error("failed to monitor allocator stats, err={}", st.error().to_string());
  }
  auto engine = EngineMemoryCollector::create("vorn");
  // Runs whatever became of the allocator collector.
  st = engine.ok() ? registry.register_collector(*engine) : base::Status(std::move(engine).error());
  if (!st.ok()) {
    base::log::target("vorn::common::server_util")
        .error("failed to monitor the engine's mappings, err={}", st.error().to_string());
  }
}

void initial_metric() { initial_metric_in(system::prometheus::default_registry()); }

}  // namespace vorn::common::server_util
