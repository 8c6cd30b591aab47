// The allocator's figures as metrics, read afresh at every gather.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vorn_system/prometheus/family.h"
#include "vorn_system/prometheus/metric_vec.h"

namespace vorn::system::metrics {

// A thread name without its trailing run of ASCII digits and '-'
// ("worker-12" -> "worker", "123" -> "").
std::string_view trim_thread_name(std::string_view name);

// Families <ns>_allocator_stats, <ns>_allocator_thread_stats,
// <ns>_allocator_thread_allocation and <ns>_allocator_arena_count. Label
// sets, once set, are never removed: a name whose threads ended keeps the
// values of its last gather.
class AllocStatsCollector : public prometheus::Collector {
 public:
  // Fails with the registry's error when a metric cannot be created.
  static base::Result<std::shared_ptr<AllocStatsCollector>> create(std::string_view namespace_);

  std::vector<prometheus::Desc> desc() const override { return descs_; }
  std::vector<prometheus::MetricFamily> collect() const override;

 private:
  AllocStatsCollector() = default;

  std::shared_ptr<prometheus::IntGaugeVec> allocation_;
  std::shared_ptr<prometheus::IntGaugeVec> thread_stats_;
  std::shared_ptr<prometheus::IntGaugeVec> thread_allocation_;
  std::shared_ptr<prometheus::Single<prometheus::IntGauge>> arena_count_;
  std::vector<prometheus::Desc> descs_;
};

}  // namespace vorn::system::metrics
