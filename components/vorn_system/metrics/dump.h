// The text of every metric of the default registry, for the metrics route.
#pragma once

#include <span>
#include <string>

#include "vorn_system/prometheus/family.h"

namespace vorn::system::metrics {

// Gathers the default registry and encodes it in the text format. With
// `simplify`, counters whose value is not above 0 and histograms without
// samples are left out, and a family left empty is skipped. An encoder
// failure is logged and the text written so far is returned.
std::string dump(bool simplify);

// The same over given families (the gathered list of some registry).
std::string dump_families(std::span<const prometheus::MetricFamily> families, bool simplify);

}  // namespace vorn::system::metrics
