/*
 * Holds the non-template helpers of the metric templates: the fatal exit for a wrong label count
 * and one config check per cell type.
 */
#include "vorn_system/prometheus/metric_vec.h"

#include <cstdio>
#include <cstdlib>

namespace vorn::system::prometheus::detail {

void label_arity_failure(const std::string& fq_name, size_t want, size_t got) {
  std::fprintf(stderr, "fatal: metric %s takes %zu label values, got %zu\n", fq_name.c_str(), want,
               got);
  std::abort();
}

base::Status check_config(const Counter::Config&) { return {}; }
base::Status check_config(const IntCounter::Config&) { return {}; }
base::Status check_config(const Gauge::Config&) { return {}; }
base::Status check_config(const IntGauge::Config&) { return {}; }
// Takes the config by mutable reference because the checked buckets replace the given ones, and
// create() then builds from that result.
base::Status check_config(Histogram::Config& config) {
  VORN_ASSIGN_OR_RETURN(config.buckets, check_buckets(std::move(config.buckets)));
  return {};
}

}  // namespace vorn::system::prometheus::detail
