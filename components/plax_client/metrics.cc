/*
 * Creates the client's metrics lazily and hands out references to them. Each accessor holds a
 * function-local static, so its first call builds the metric, registers it in the default registry
 * and keeps it, and later calls just return it. The helpers share one path for failures, which
 * ends the process, so accessors need no error result. The two wrapped families also look up all
 * their children in that first call, using the label lists from the header.
 */
#include "plax_client/metrics.h"

#include <string>
#include <string_view>

#include "thread_runtime/thread_runtime.h"
#include "vorn_system/prometheus/registry.h"

namespace plax_client {

namespace {

prom::Opts opts(std::string_view name, std::string_view help) {
  return prom::Opts{"", "", std::string(name), std::string(help)};
}

// The names are fixed in code: a failure here is a programming error.
template <typename T>
std::shared_ptr<T> registered(vorn::base::Result<std::shared_ptr<T>> made, std::string_view name) {
  // The fatal call ends the process, so the value below is read only after a successful creation.
  if (!made.ok()) {
    thread_runtime::fatal("failed to create metric " + std::string(name) + ": " +
                          made.error().to_string());
  }
  // Registered before anyone gets the metric, so a metric in use is also visible to a gather. The
  // same shared object is then returned to the accessor.
  auto st = prom::register_default(*made);
  if (!st.ok()) {
    thread_runtime::fatal("failed to register metric " + std::string(name) + ": " +
                          st.error().to_string());
  }
  return std::move(made).value();
}

// A family with the single label "type"; its children are therefore looked up with exactly one
// value.
template <typename V>
std::shared_ptr<prom::MetricVec<V>> family(std::string_view name, std::string_view help) {
  return registered(prom::MetricVec<V>::create(opts(name, help), {"type"}), name);
}

// A metric without labels, registered like the families.
template <typename V>
std::shared_ptr<prom::Single<V>> single(std::string_view name, std::string_view help) {
  return registered(prom::Single<V>::create(opts(name, help)), name);
}

// Turns one entry of a type list into an initializer: X(tso) becomes
// f->with_label_values({"tso"}), with its comma. The members are declared from the same list, so
// order and label values match by construction. It expects the family in a local named f.
#define PLAX_RESOLVE_MEMBER(name) f->with_label_values({#name}),

}  // namespace

// The static is initialized once even when several threads arrive together, as the language
// guarantees.
const PLAXRequestEventHistogramVec& PLAX_REQUEST_HISTOGRAM_VEC() {
  static const PLAXRequestEventHistogramVec v = [] {
    auto f = family<prom::Histogram>("quaro_plax_request_duration_seconds",
                                     "Bucketed histogram of PLAX requests duration");
    // The family comes first, as in the struct, followed by one reference per request type.
    return PLAXRequestEventHistogramVec{f, PLAX_REQUEST_TYPES(PLAX_RESOLVE_MEMBER)};
  }();
  return v;
}

const PLAXReconnectEventCounterVec& PLAX_RECONNECT_COUNTER_VEC() {
  static const PLAXReconnectEventCounterVec v = [] {
    auto f = family<prom::IntCounter>("quaro_plax_reconnect_total",
                                      "Total number of PLAX reconnections.");
    return PLAXReconnectEventCounterVec{f, PLAX_RECONNECT_TYPES(PLAX_RESOLVE_MEMBER)};
  }();
  return v;
}

// The static keeps a shared owner of the family, so the returned reference stays valid between
// calls. Children appear only when a caller asks for a label value.
prom::IntCounterVec& PLAX_HEARTBEAT_COUNTER_VEC() {
  static auto f = family<prom::IntCounter>("quaro_plax_heartbeat_message_total",
                                           "Total number of PLAX heartbeat messages.");
  return *f;
}

prom::IntCounterVec& PLAX_BUCKETS_COUNTER_VEC() {
  static auto f = family<prom::IntCounter>("quaro_plax_buckets_message_total",
                                           "Total number of PLAX buckets messages.");
  return *f;
}

prom::IntGauge& PLAX_PENDING_HEARTBEAT_GAUGE() {
  static auto g = single<prom::IntGauge>("quaro_plax_pending_heartbeat_total",
                                          "Total number of pending region heartbeat");
  return *g;
}

prom::IntGauge& PLAX_PENDING_BUCKETS_GAUGE() {
  static auto g = single<prom::IntGauge>("quaro_plax_pending_buckets_total",
                                          "Total number of pending region buckets");
  return *g;
}

// Built without the family helper because its label is "host", not "type".
prom::IntGaugeVec& REQUEST_FORWARDED_GAUGE_VEC() {
  static auto f = registered(
      prom::IntGaugeVec::create(opts("quaro_plax_request_forwarded",
                                     "The status to indicate if the request is forwarded"),
                                {"host"}),
      "quaro_plax_request_forwarded");
  return *f;
}

// A gauge despite the "_total" in its name; metrics_test.cc expects promtool to remark on that.
prom::IntGauge& PLAX_PENDING_TSO_REQUEST_GAUGE() {
  static auto g = single<prom::IntGauge>("quaro_plax_pending_tso_request_total",
                                          "Total number of pending tso requests");
  return *g;
}

}  // namespace plax_client
