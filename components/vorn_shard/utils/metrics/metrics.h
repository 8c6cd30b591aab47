// The shard writer pipeline's five metric families. Each family is created
// and registered on its first use, from any thread; one set serves every
// shard writer, compaction and import (no label names a shard).
//
// Constant label values are reached through the enums below, whose series
// are looked up once and cached: an update after the first is atomics only.
// The event type comes from the CDC line itself, so `cdc_event_count` caps
// the distinct texts it keeps (see there).
//
// References returned here stay valid for the life of the `PipelineMetrics`
// they came from; those of `pipeline_metrics()` live until process exit.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "vorn_system/prometheus/metric_vec.h"
#include "vorn_system/prometheus/registry.h"

namespace vorn::shard::utils::metrics {

namespace prom = system::prometheus;

inline constexpr std::string_view kCdcEventCountName = "vorn_writer_cdc_event_count";
inline constexpr std::string_view kCdcOperationCountName = "vorn_writer_cdc_operation_count";
inline constexpr std::string_view kCdcOperationLatencyName = "vorn_writer_cdc_operation_latency";
inline constexpr std::string_view kFragOperationCountName = "vorn_writer_frag_operation_count";
inline constexpr std::string_view kFragOperationLatencyName = "vorn_writer_frag_operation_latency";

// Both histograms share these bounds. The fragment histogram observes
// milliseconds against bounds meant for seconds, so every fragment
// operation above 10 ms lands in +Inf alone; its sum and count still carry
// the information. Kept as the dashboards built on it expect.
inline constexpr std::array<double, 11> kLatencyBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                          0.5,   1,    2.5,   5,    10};

// Event types that always keep their own series.
inline constexpr std::array<std::string_view, 3> kKnownEventTypes = {"INSERT", "UPDATE", "DELETE"};
// How many other distinct event texts get a series of their own.
inline constexpr size_t kMaxOtherEventTypes = 32;
// The series that counts every later text.
inline constexpr std::string_view kEventTypeOverflow = "__overflow__";

enum class CdcOperation { kGetObjectSucc, kGetObjectTimeout, kGetObjectNoSuchKey, kGetObjectOtherErr };
enum class CdcLatency { kGetObjectSucc, kReadObjectDelay, kHandleLogContent };
enum class FragOperation { kFlushSuccess, kFlushFail, kUploadFail, kSubmitFail };
enum class FragLatency { kWriteSizeLimit, kWriteTimeout, kFlush, kUpload, kSubmit };

// The label text of each value ("get_object_succ", "write_timeout", ...).
std::string_view label_of(CdcOperation op);
std::string_view label_of(CdcLatency op);
std::string_view label_of(FragOperation op);
std::string_view label_of(FragLatency op);

// Durations as the histograms take them: whole milliseconds (truncated), and
// fractional seconds.
double whole_millis(std::chrono::nanoseconds d);
double fractional_seconds(std::chrono::nanoseconds d);

// The five families over one registry. Registration failing (a clashing
// name already in the registry) is a programming error and stops the
// process with a log line.
class PipelineMetrics {
 public:
  explicit PipelineMetrics(prom::Registry& registry) : registry_(registry) {}
  PipelineMetrics(const PipelineMetrics&) = delete;
  PipelineMetrics& operator=(const PipelineMetrics&) = delete;

  // The families themselves ("type" is their one label).
  prom::IntCounterVec& cdc_event_family();
  prom::IntCounterVec& cdc_operation_family();
  prom::HistogramVec& cdc_latency_family();
  prom::IntCounterVec& frag_operation_family();
  prom::HistogramVec& frag_latency_family();

  // The event counter of one CDC record's "type" text. "INSERT", "UPDATE",
  // "DELETE" and the first kMaxOtherEventTypes other distinct texts count
  // under themselves; every later text counts under kEventTypeOverflow (one
  // warning when that first happens), so hostile input cannot grow the
  // registry without bound.
  prom::IntCounter& cdc_event_count(std::string_view type);

  prom::IntCounter& cdc_operation_count(CdcOperation op);
  prom::Histogram& cdc_operation_latency(CdcLatency op);
  prom::IntCounter& frag_operation_count(FragOperation op);
  prom::Histogram& frag_operation_latency(FragLatency op);

 private:
  template <typename Vec>
  struct Lazy {
    std::once_flag once;
    std::shared_ptr<Vec> vec;
  };
  // One cached series per constant label; filled on first update so that a
  // label shows only once used.
  template <typename V, size_t N>
  using Cells = std::array<std::atomic<V*>, N>;

  template <typename Vec>
  Vec& family(Lazy<Vec>& lazy, std::string_view name, std::string_view help);
  template <typename Vec, typename V, size_t N>
  V& cell(Vec& vec, Cells<V, N>& cells, size_t index, std::string_view label);

  prom::Registry& registry_;
  Lazy<prom::IntCounterVec> cdc_event_;
  Lazy<prom::IntCounterVec> cdc_operation_;
  Lazy<prom::HistogramVec> cdc_latency_;
  Lazy<prom::IntCounterVec> frag_operation_;
  Lazy<prom::HistogramVec> frag_latency_;

  Cells<prom::IntCounter, kKnownEventTypes.size() + 1> known_events_{};  // + overflow
  Cells<prom::IntCounter, 4> cdc_operation_cells_{};
  Cells<prom::Histogram, 3> cdc_latency_cells_{};
  Cells<prom::IntCounter, 4> frag_operation_cells_{};
  Cells<prom::Histogram, 5> frag_latency_cells_{};

  std::mutex other_events_mu_;
  std::set<std::string, std::less<>> other_events_;
  std::atomic<bool> overflow_warned_{false};
};

// The set over the process-wide default registry.
PipelineMetrics& pipeline_metrics();

// Shorthands on `pipeline_metrics()`.
inline prom::IntCounter& cdc_event_count(std::string_view type) {
  return pipeline_metrics().cdc_event_count(type);
}
inline prom::IntCounter& cdc_operation_count(CdcOperation op) {
  return pipeline_metrics().cdc_operation_count(op);
}
inline prom::Histogram& cdc_operation_latency(CdcLatency op) {
  return pipeline_metrics().cdc_operation_latency(op);
}
inline prom::IntCounter& frag_operation_count(FragOperation op) {
  return pipeline_metrics().frag_operation_count(op);
}
inline prom::Histogram& frag_operation_latency(FragLatency op) {
  return pipeline_metrics().frag_operation_latency(op);
}

}  // namespace vorn::shard::utils::metrics
