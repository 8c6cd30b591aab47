/*
 * Hands out Prometheus counters and histograms, building a family or a labelled series when it is
 * first asked for. An accessor turns its enum value into a slot number and a label text, lets
 * `family` create and register the vector once, then lets `cell` return the series pointer kept in
 * that slot. Event texts outside the fixed list go through a mutex-guarded set instead, which
 * decides whether they get their own series or share the overflow one.
 */
#include "vorn_shard/utils/metrics/metrics.h"

#include <cstdlib>
#include <vector>

#include "base/log.h"

namespace vorn::shard::utils::metrics {
namespace {

constexpr std::string_view kLogTarget = "vorn_shard::utils::metrics";

// Indexed by the enum value with no bounds check, so entries must stand in enumerator order. A new
// enumerator needs its text here and a larger cell array in the class; the three arrays below
// follow the same rule.
constexpr std::array<std::string_view, 4> kCdcOperationLabels = {
    "get_object_succ", "get_object_timeout", "get_object_nosuchkey", "get_object_other_err"};
constexpr std::array<std::string_view, 3> kCdcLatencyLabels = {"get_object_succ", "read_object_delay",
                                                               "handle_log_content"};
constexpr std::array<std::string_view, 4> kFragOperationLabels = {"flush_success", "flush_fail",
                                                                  "upload_fail", "submit_fail"};
constexpr std::array<std::string_view, 5> kFragLatencyLabels = {"write_size_limit", "write_timeout",
                                                                "flush", "upload", "submit"};

// Does not return, so the `call_once` body in `family` either fills `lazy.vec` or ends the
// process.
[[noreturn]] void registration_failure(std::string_view name, const base::Error& error) {
  base::log::target(kLogTarget).critical("failed to register metric {}: {}", name, error.to_string());
  std::abort();
}

}  // namespace

std::string_view label_of(CdcOperation op) { return kCdcOperationLabels[static_cast<size_t>(op)]; }
std::string_view label_of(CdcLatency op) { return kCdcLatencyLabels[static_cast<size_t>(op)]; }
std::string_view label_of(FragOperation op) { return kFragOperationLabels[static_cast<size_t>(op)]; }
std::string_view label_of(FragLatency op) { return kFragLatencyLabels[static_cast<size_t>(op)]; }

// The cast to integer milliseconds comes before the conversion to double, so 1,999,999 ns gives
// 1.0 and 999,999 ns gives 0.0.
double whole_millis(std::chrono::nanoseconds d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

double fractional_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

template <typename Vec>
Vec& PipelineMetrics::family(Lazy<Vec>& lazy, std::string_view name, std::string_view help) {
  // Racing callers block here until the first one has finished, which is why `lazy.vec` can be
  // read below without a lock.
  std::call_once(lazy.once, [&] {
    prom::Opts opts{"", "", std::string(name), std::string(help)};
    typename Vec::Config config{};
    if constexpr (std::is_same_v<Vec, prom::HistogramVec>) {
      config.buckets.assign(kLatencyBounds.begin(), kLatencyBounds.end());
    }
    auto vec = Vec::create(opts, {"type"}, std::move(config));
    if (!vec.ok()) registration_failure(name, vec.error());
    base::Status st = registry_.register_collector(*vec);
    if (!st.ok()) registration_failure(name, st.error());
    // The move comes last because registration above still needs the pointer.
    lazy.vec = std::move(*vec);
  });
  return *lazy.vec;
}

template <typename Vec, typename V, size_t N>
V& PipelineMetrics::cell(Vec& vec, Cells<V, N>& cells, size_t index, std::string_view label) {
  // Acquire pairs with the release store below: a thread that sees the pointer also sees the
  // series behind it fully built.
  V* cached = cells[index].load(std::memory_order_acquire);
  if (cached != nullptr) return *cached;
  // Racing first users get the same series from the vector's own map.
  V* found = &vec.with_label_values({label});
  cells[index].store(found, std::memory_order_release);
  return *found;
}

prom::IntCounterVec& PipelineMetrics::cdc_event_family() {
  return family(cdc_event_, kCdcEventCountName, "Number of cdc events");
}
prom::IntCounterVec& PipelineMetrics::cdc_operation_family() {
  return family(cdc_operation_, kCdcOperationCountName, "Number of cdc operations");
}
prom::HistogramVec& PipelineMetrics::cdc_latency_family() {
  return family(cdc_latency_, kCdcOperationLatencyName, "Latency of cdc operations (s)");
}
prom::IntCounterVec& PipelineMetrics::frag_operation_family() {
  return family(frag_operation_, kFragOperationCountName, "Number of fragment operations");
}
prom::HistogramVec& PipelineMetrics::frag_latency_family() {
  return family(frag_latency_, kFragOperationLatencyName, "Latency of fragment operations (ms)");
}

prom::IntCounter& PipelineMetrics::cdc_event_count(std::string_view type) {
  prom::IntCounterVec& vec = cdc_event_family();
  for (size_t i = 0; i < kKnownEventTypes.size(); ++i) {
    if (type == kKnownEventTypes[i]) return cell(vec, known_events_, i, type);
  }
  // The slot after the known types. A record whose text is literally the overflow label goes
  // straight there, using up no place in the set and raising no warning.
  constexpr size_t kOverflowSlot = kKnownEventTypes.size();
  if (type == kEventTypeOverflow) return cell(vec, known_events_, kOverflowSlot, type);
  {
    // One lock spans lookup, size check and insert, so two threads cannot both take the last
    // place. With 32 texts held, a 33rd distinct one falls through to the overflow series.
    std::lock_guard lock(other_events_mu_);
    if (other_events_.contains(type)) return vec.with_label_values({type});
    if (other_events_.size() < kMaxOtherEventTypes) {
      other_events_.emplace(type);
      return vec.with_label_values({type});
    }
  }
  // `exchange` returns the old value, so one thread alone sees false and logs. Relaxed order is
  // enough because the flag guards no other data.
  if (!overflow_warned_.exchange(true, std::memory_order_relaxed)) {
    base::log::target(kLogTarget)
        .warn("more than {} distinct cdc event types; later ones count under type={}",
              kMaxOtherEventTypes, kEventTypeOverflow);
  }
  return cell(vec, known_events_, kOverflowSlot, kEventTypeOverflow);
}

prom::IntCounter& PipelineMetrics::cdc_operation_count(CdcOperation op) {
  return cell(cdc_operation_family(), cdc_operation_cells_, static_cast<size_t>(op), label_of(op));
}
prom::Histogram& PipelineMetrics::cdc_operation_latency(CdcLatency op) {
  return cell(cdc_latency_family(), cdc_latency_cells_, static_cast<size_t>(op), label_of(op));
}
prom::IntCounter& PipelineMetrics::frag_operation_count(FragOperation op) {
  return cell(frag_operation_family(), frag_operation_cells_, static_cast<size_t>(op), label_of(op));
}
prom::Histogram& PipelineMetrics::frag_operation_latency(FragLatency op) {
  return cell(frag_latency_family(), frag_latency_cells_, static_cast<size_t>(op), label_of(op));
}

PipelineMetrics& pipeline_metrics() {
  // Allocated once and not deleted, so code still running during process exit can keep using the
  // references it holds.
  static PipelineMetrics* metrics = new PipelineMetrics(system::prometheus::default_registry());
  return *metrics;
}

}  // namespace vorn::shard::utils::metrics
