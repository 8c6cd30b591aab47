// The gathered form of metrics: what collectors hand to the registry and what
// the text encoder writes. Plain values, copied freely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::system::prometheus {

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;  // observations <= upper_bound
};

struct HistogramPoint {
  std::vector<Bucket> buckets;  // ascending; the +Inf bucket is implied by `count`
  uint64_t count = 0;
  double sum = 0;
};

// One labelled sample of a family. `value` serves counters, gauges and
// untyped metrics; `histogram` serves histograms.
struct MetricPoint {
  std::vector<LabelPair> labels;
  double value = 0;
  HistogramPoint histogram;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<MetricPoint> metrics;
};

// What a collector promises to produce: one family name with its help text
// and variable label names.
struct Desc {
  std::string fq_name;
  std::string help;
  std::vector<std::string> label_names;
};

// The interface every registered metric source implements.
class Collector {
 public:
  virtual ~Collector() = default;
  // The descriptors of every family this collector yields; fixed for its life.
  virtual std::vector<Desc> desc() const = 0;
  // Reads the current values; called on the gathering thread.
  virtual std::vector<MetricFamily> collect() const = 0;
};

}  // namespace vorn::system::prometheus
