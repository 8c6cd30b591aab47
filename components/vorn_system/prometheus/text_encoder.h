// The Prometheus text exposition format, version 0.0.4.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "vorn_system/prometheus/family.h"

namespace vorn::system::prometheus {

inline constexpr std::string_view kTextFormat = "text/plain; version=0.0.4";

// Appends `families` to `out` in the text format, in the given order. Fails
// on a family without a name or without metrics, and on a histogram whose
// buckets do not ascend; the families before the failing one stay in `out`.
base::Status encode_text(std::span<const MetricFamily> families, std::string& out);

// A sample value as the format writes it: shortest round-trip decimal,
// "+Inf", "-Inf" or "NaN".
std::string format_sample_value(double v);

}  // namespace vorn::system::prometheus
