/*
 * Implements the parts of the metric cells that need more than one atomic step, and the checks on
 * histogram bounds. observe raises a single bucket, and write adds the buckets up into the
 * cumulative counts that the encoder expects. Operations are relaxed because each cell is a number
 * of its own and publishes no other data.
 */
#include "vorn_system/prometheus/values.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace vorn::system::prometheus {
namespace {

void atomic_add(std::atomic<double>& cell, double v) {
  double cur = cell.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the sum is recomputed from the latest value and no
  // concurrent addition is lost.
  while (!cell.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
  }
}

}  // namespace

void Counter::inc_by(double v) {
  if (!(v >= 0.0)) return;  // also rejects NaN
  atomic_add(v_, v);
}

// Accepts negative amounts; a NaN sticks until the next set.
void Gauge::add(double v) { atomic_add(v_, v); }

std::vector<double> default_buckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0};
}

base::Result<std::vector<double>> check_buckets(std::vector<double> bounds) {
  // A list holding just +Inf becomes empty here and is refused below.
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  if (bounds.empty()) {
    return base::Error(base::ErrorKind::kInvalidInput, "histogram needs at least one bucket");
  }
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i])) {
      return base::Error(base::ErrorKind::kInvalidInput,
                         fmt::format("histogram bucket {} is not finite", i));
    }
    if (i > 0 && !(bounds[i - 1] < bounds[i])) {
      return base::Error(base::ErrorKind::kInvalidInput,
                         fmt::format("histogram buckets must be strictly ascending, got {} then {}",
                                     bounds[i - 1], bounds[i]));
    }
  }
  return bounds;
}

Histogram::Histogram(const Config& config)
    : bounds_(config.buckets), counts_(new std::atomic<uint64_t>[config.buckets.size()]) {
  for (size_t i = 0; i < bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double v) {
  // First bound >= v; NaN and values above every bound land in +Inf only.
  auto it = std::isnan(v) ? bounds_.end() : std::lower_bound(bounds_.begin(), bounds_.end(), v);
  if (it != bounds_.end()) {
    // With bounds {0.1, 1, 2.5}, 0.1 raises index 0 and 0.7 raises index 1.
    counts_[static_cast<size_t>(it - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  }
  // The sum takes every observation, so a single NaN turns it into NaN for good.
  atomic_add(sum_, v);
  count_.fetch_add(1, std::memory_order_relaxed);
}

void Histogram::write(MetricPoint& out) const {
  out.histogram.buckets.clear();
  out.histogram.buckets.reserve(bounds_.size());
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // Stored counts {2, 1, 1} are written as 2, 3, 4; with five observations the total of 5 shows
    // that one lay above every bound.
    cumulative += counts_[i].load(std::memory_order_relaxed);
    out.histogram.buckets.push_back({bounds_[i], cumulative});
  }
  // Keep the +Inf bucket (= count) at or above the last finite bucket even
  // when an observation is half-recorded.
  out.histogram.count = std::max(count_.load(std::memory_order_relaxed), cumulative);
  out.histogram.sum = sum_.load(std::memory_order_relaxed);
}

}  // namespace vorn::system::prometheus
