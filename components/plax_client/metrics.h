// The eight metrics of the placement client, in the process-wide default
// registry. Each is created and registered on its first use only, so a
// process that never touches one never shows it; a wrapped family resolves
// every child at that moment. A failed registration stops the process.
#pragma once

#include <memory>

#include "vorn_system/prometheus/metric_vec.h"

namespace plax_client {

namespace prom = vorn::system::prometheus;

// The 29 values of the request histogram's "type" label, in order.
#define PLAX_REQUEST_TYPES(X)                                                                   \
  X(get_region) X(get_region_by_id) X(get_region_leader_by_id) X(scatter_region) X(get_store)    \
  X(get_store_async) X(put_store) X(get_all_stores) X(get_store_and_stats) X(bootstrap_cluster)  \
  X(is_cluster_bootstrapped) X(get_cluster_config) X(ask_split) X(ask_batch_split)               \
  X(report_batch_split) X(get_gc_safe_point) X(update_service_safe_point) X(min_resolved_ts)     \
  X(get_operator) X(alloc_id) X(is_recovering_marked) X(store_heartbeat) X(tso) X(scan_regions)  \
  X(get_members) X(meta_storage_put) X(meta_storage_get) X(meta_storage_delete)                 \
  X(meta_storage_watch)

#define PLAX_RECONNECT_TYPES(X) X(success) X(failure) X(no_need) X(cancel) X(try_connect)

#define PLAX_DECLARE_MEMBER(name) Cell& name;

// "quaro_plax_request_duration_seconds", one child per request type.
struct PLAXRequestEventHistogramVec {
  using Cell = prom::Histogram;
  std::shared_ptr<prom::HistogramVec> family;
  PLAX_REQUEST_TYPES(PLAX_DECLARE_MEMBER)
};

// "quaro_plax_reconnect_total", one child per step or outcome.
struct PLAXReconnectEventCounterVec {
  using Cell = prom::IntCounter;
  std::shared_ptr<prom::IntCounterVec> family;
  PLAX_RECONNECT_TYPES(PLAX_DECLARE_MEMBER)
};

#undef PLAX_DECLARE_MEMBER

// The statics; every call after the first returns the same instance.
const PLAXRequestEventHistogramVec& PLAX_REQUEST_HISTOGRAM_VEC();
const PLAXReconnectEventCounterVec& PLAX_RECONNECT_COUNTER_VEC();
prom::IntCounterVec& PLAX_HEARTBEAT_COUNTER_VEC();
prom::IntCounterVec& PLAX_BUCKETS_COUNTER_VEC();
prom::IntGauge& PLAX_PENDING_HEARTBEAT_GAUGE();
prom::IntGauge& PLAX_PENDING_BUCKETS_GAUGE();
prom::IntGaugeVec& REQUEST_FORWARDED_GAUGE_VEC();
prom::IntGauge& PLAX_PENDING_TSO_REQUEST_GAUGE();

}  // namespace plax_client
