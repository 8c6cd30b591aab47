// The value cells of metrics. Every operation is atomic and lock-free, so any
// thread may update a cell while the registry gathers it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "vorn_system/prometheus/family.h"

namespace vorn::system::prometheus {

// A float counter: only grows. `inc_by` of a negative or NaN amount is ignored.
class Counter {
 public:
  static constexpr MetricType kType = MetricType::kCounter;
  struct Config {};
  explicit Counter(const Config& = {}) {}
  void inc() { inc_by(1.0); }
  void inc_by(double v);
  double get() const { return v_.load(std::memory_order_relaxed); }
  void write(MetricPoint& out) const { out.value = get(); }

 private:
  std::atomic<double> v_{0.0};
};

// An integer counter: only grows, wraps at 2^64 like any unsigned sum.
class IntCounter {
 public:
  static constexpr MetricType kType = MetricType::kCounter;
  struct Config {};
  explicit IntCounter(const Config& = {}) {}
  void inc() { inc_by(1); }
  void inc_by(uint64_t v) { v_.fetch_add(v, std::memory_order_relaxed); }
  uint64_t get() const { return v_.load(std::memory_order_relaxed); }
  void write(MetricPoint& out) const { out.value = static_cast<double>(get()); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  static constexpr MetricType kType = MetricType::kGauge;
  struct Config {};
  explicit Gauge(const Config& = {}) {}
  void set(double v) { v_.store(v, std::memory_order_relaxed); }
  void add(double v);
  double get() const { return v_.load(std::memory_order_relaxed); }
  void write(MetricPoint& out) const { out.value = get(); }

 private:
  std::atomic<double> v_{0.0};
};

// A gauge of signed 64-bit integers.
class IntGauge {
 public:
  static constexpr MetricType kType = MetricType::kGauge;
  struct Config {};
  explicit IntGauge(const Config& = {}) {}
  void set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void add(int64_t v) { v_.fetch_add(v, std::memory_order_relaxed); }
  void inc() { add(1); }
  void dec() { add(-1); }
  int64_t get() const { return v_.load(std::memory_order_relaxed); }
  void write(MetricPoint& out) const { out.value = static_cast<double>(get()); }

 private:
  std::atomic<int64_t> v_{0};
};

// The bucket bounds used when a histogram names none.
std::vector<double> default_buckets();

// Checks bucket bounds: strictly ascending, finite, at least one; a trailing
// +Inf is dropped because the encoder always adds that bucket.
base::Result<std::vector<double>> check_buckets(std::vector<double> bounds);

// A histogram over fixed upper bounds. The bounds must have passed
// `check_buckets`; the config is shared by every histogram of one family.
class Histogram {
 public:
  static constexpr MetricType kType = MetricType::kHistogram;
  struct Config {
    std::vector<double> buckets = default_buckets();
  };
  explicit Histogram(const Config& config);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void observe(double v);
  uint64_t sample_count() const { return count_.load(std::memory_order_relaxed); }
  double sample_sum() const { return sum_.load(std::memory_order_relaxed); }
  // A sample taken bucket by bucket: concurrent observations may be counted in
  // some fields and not yet in others.
  void write(MetricPoint& out) const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0.0};
};

}  // namespace vorn::system::prometheus
