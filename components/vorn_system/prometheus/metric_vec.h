// Metric families with variable labels (`MetricVec`) and without (`Single`).
// Both are collectors: register them in a `Registry` to have them gathered.
//
//   auto vec = IntGaugeVec::create({"vorn", "", "queue_len", "Queue length"}, {"queue"});
//   (*vec)->with_label_values({"import"}).set(3);
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"
#include "vorn_system/prometheus/family.h"
#include "vorn_system/prometheus/opts.h"
#include "vorn_system/prometheus/values.h"

namespace vorn::system::prometheus {

namespace detail {
[[noreturn]] void label_arity_failure(const std::string& fq_name, size_t want, size_t got);
base::Status check_config(const Counter::Config&);
base::Status check_config(const IntCounter::Config&);
base::Status check_config(const Gauge::Config&);
base::Status check_config(const IntGauge::Config&);
base::Status check_config(Histogram::Config&);
}  // namespace detail

// V is one of the value cells of values.h. Cells are created on first use of
// a label-value combination and live until removed or the vector is released;
// a returned reference stays valid while the caller holds the vector and the
// combination is not removed.
template <typename V>
class MetricVec : public Collector {
 public:
  using Config = typename V::Config;

  // Fails when a name, the help text or the config is invalid.
  static base::Result<std::shared_ptr<MetricVec>> create(const Opts& opts,
                                                         std::vector<std::string> label_names,
                                                         Config config = {}) {
    VORN_ASSIGN_OR_RETURN(Desc desc, make_desc(opts, label_names));
    VORN_RETURN_IF_ERROR(detail::check_config(config));
    return std::shared_ptr<MetricVec>(new MetricVec(std::move(desc), std::move(config)));
  }

  MetricVec(const MetricVec&) = delete;
  MetricVec& operator=(const MetricVec&) = delete;

  // The cell of these label values (in label-name order); fails when their
  // number differs from the number of label names.
  base::Result<std::shared_ptr<V>> get_metric_with_label_values(
      std::span<const std::string_view> values) {
    if (values.size() != desc_.label_names.size()) {
      return base::Error(base::ErrorKind::kInvalidInput,
                         fmt::format("{}: expected {} label values, got {}", desc_.fq_name,
                                     desc_.label_names.size(), values.size()));
    }
    std::vector<std::string> key(values.begin(), values.end());
    std::lock_guard lock(mu_);
    auto [it, inserted] = cells_.try_emplace(std::move(key));
    if (inserted) it->second = std::make_shared<V>(config_);
    return it->second;
  }

  // As above, for call sites whose label count is fixed in code: a wrong
  // count is a programming error and stops the process.
  V& with_label_values(std::initializer_list<std::string_view> values) {
    auto cell = get_metric_with_label_values({values.begin(), values.size()});
    if (!cell.ok()) detail::label_arity_failure(desc_.fq_name, desc_.label_names.size(), values.size());
    return **cell;
  }

  // Drops the cell of these label values; false when it did not exist.
  bool remove_label_values(std::span<const std::string_view> values) {
    std::vector<std::string> key(values.begin(), values.end());
    std::lock_guard lock(mu_);
    return cells_.erase(key) > 0;
  }

  const Desc& descriptor() const { return desc_; }

  std::vector<Desc> desc() const override { return {desc_}; }

  std::vector<MetricFamily> collect() const override {
    MetricFamily family{desc_.fq_name, desc_.help, V::kType, {}};
    std::lock_guard lock(mu_);
    family.metrics.reserve(cells_.size());
    for (const auto& [values, cell] : cells_) {
      MetricPoint point;
      point.labels.reserve(values.size());
      for (size_t i = 0; i < values.size(); ++i) {
        point.labels.push_back({desc_.label_names[i], values[i]});
      }
      cell->write(point);
      family.metrics.push_back(std::move(point));
    }
    return {std::move(family)};
  }

 private:
  MetricVec(Desc desc, Config config) : desc_(std::move(desc)), config_(std::move(config)) {}

  Desc desc_;
  Config config_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::shared_ptr<V>> cells_;  // ordered: stable output
};

// One cell without labels, itself a collector.
template <typename V>
class Single : public Collector, public V {
 public:
  using Config = typename V::Config;

  static base::Result<std::shared_ptr<Single>> create(const Opts& opts, Config config = {}) {
    VORN_ASSIGN_OR_RETURN(Desc desc, make_desc(opts, {}));
    VORN_RETURN_IF_ERROR(detail::check_config(config));
    return std::shared_ptr<Single>(new Single(std::move(desc), config));
  }

  const Desc& descriptor() const { return desc_; }
  std::vector<Desc> desc() const override { return {desc_}; }
  std::vector<MetricFamily> collect() const override {
    MetricFamily family{desc_.fq_name, desc_.help, V::kType, {MetricPoint{}}};
    V::write(family.metrics[0]);
    return {std::move(family)};
  }

 private:
  Single(Desc desc, const Config& config) : V(config), desc_(std::move(desc)) {}
  Desc desc_;
};

using CounterVec = MetricVec<Counter>;
using IntCounterVec = MetricVec<IntCounter>;
using GaugeVec = MetricVec<Gauge>;
using IntGaugeVec = MetricVec<IntGauge>;
using HistogramVec = MetricVec<Histogram>;

}  // namespace vorn::system::prometheus
