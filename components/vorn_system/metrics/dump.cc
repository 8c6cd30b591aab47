/*
 * Turns metric families into Prometheus text. dump() gathers the default registry and hands the
 * result to dump_families(), which encodes the list as it is or first filters it through keep().
 */
#include "vorn_system/metrics/dump.h"

#include "base/log.h"
#include "vorn_system/prometheus/registry.h"
#include "vorn_system/prometheus/text_encoder.h"

namespace vorn::system::metrics {
namespace {

void log_encode_error(const base::Error& e) {
  base::log::target("vorn_system::system_mod::metrics")
      .warn("prometheus encoding error, err {}", e.to_string());
}

// Gauges and untyped samples stay even at 0, where zero is a reading in its own right.
bool keep(prometheus::MetricType type, const prometheus::MetricPoint& m) {
  switch (type) {
    case prometheus::MetricType::kCounter: return m.value > 0.0;
    case prometheus::MetricType::kHistogram: return m.histogram.count != 0;
    default: return true;
  }
}

}  // namespace

std::string dump_families(std::span<const prometheus::MetricFamily> families, bool simplify) {
  std::string out;
  if (!simplify) {
    if (auto st = prometheus::encode_text(families, out); !st.ok()) log_encode_error(st.error());
    return out;
  }
  for (const prometheus::MetricFamily& f : families) {
    // The input is read-only, so the surviving samples go into a copy with the same name, help and
    // type.
    prometheus::MetricFamily kept{f.name, f.help, f.type, {}};
    for (const auto& m : f.metrics) {
      if (keep(f.type, m)) kept.metrics.push_back(m);
    }
    if (kept.metrics.empty()) continue;
    // Encoding one family per call lets the loop log a failure and carry on with the families
    // after it.
    if (auto st = prometheus::encode_text({&kept, 1}, out); !st.ok()) log_encode_error(st.error());
  }
  return out;
}

std::string dump(bool simplify) {
  auto families = prometheus::default_registry().gather();
  return dump_families(families, simplify);
}

}  // namespace vorn::system::metrics
