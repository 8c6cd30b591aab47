// Registration of the worker process's own metrics at start.
#pragma once

#include "vorn_system/prometheus/registry.h"

namespace vorn::common::server_util {

// Registers the allocator metrics and the engine's mapped bytes (namespace
// "vorn") in the default registry. A failure is logged ("failed to monitor
// allocator stats, err=...", "failed to monitor the engine's mappings,
// err=...") and start goes on without them. Call once per process.
void initial_metric();

// The same against a given registry (tests).
void initial_metric_in(system::prometheus::Registry& registry);

}  // namespace vorn::common::server_util
