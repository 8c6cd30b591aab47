/*
 * Writes metric families as Prometheus text. For each family encode_text validates first, then
 * writes the HELP and TYPE lines, then one line per sample through append_sample, which escapes
 * label values and formats the number. A histogram point expands into its bucket lines followed by
 * a sum and a count. All output is appended to the caller's string, so earlier content stays.
 */
#include "vorn_system/prometheus/text_encoder.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace vorn::system::prometheus {
namespace {

std::string_view type_word(MetricType t) {
  switch (t) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kHistogram: return "histogram";
    case MetricType::kUntyped: return "untyped";
  }
  return "untyped";
}

// Help texts escape backslash and line feed; label values also the quote.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
}

// `extra` is written after the metric's own labels and may be null; with no labels at all the
// braces are left out. Name "latency_seconds", suffix "_bucket", label type="get" and extra le="1"
// with value 3 give `latency_seconds_bucket{type="get",le="1"} 3`.
void append_sample(std::string& out, std::string_view name, std::string_view suffix,
                   const std::vector<LabelPair>& labels, const LabelPair* extra, double value) {
  out += name;
  out += suffix;
  if (!labels.empty() || extra) {
    out += '{';
    bool first = true;
    auto one = [&](const LabelPair& l) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      append_escaped(out, l.value, true);
      out += '"';
    };
    for (const LabelPair& l : labels) one(l);
    if (extra) one(*extra);
    out += '}';
  }
  out += ' ';
  out += format_sample_value(value);
  out += '\n';
}

}  // namespace

std::string format_sample_value(double v) {
  // NaN and the infinities are handled first because to_chars would spell them "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest form of a double needs at most 24 characters, as in "-2.2250738585072014e-308",
  // so to_chars can't run out of room and its error code isn't looked at.
  char buf[32];
  // Picks the shorter of plain and exponent notation, so a count of 100000 is written as "1e+05".
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

base::Status encode_text(std::span<const MetricFamily> families, std::string& out) {
  for (const MetricFamily& f : families) {
    if (f.name.empty()) {
      return base::Error(base::ErrorKind::kInvalidInput, "metric family has no name");
    }
    if (f.metrics.empty()) {
      return base::Error(base::ErrorKind::kInvalidInput,
                         fmt::format("metric family {} has no metrics", f.name));
    }
    // This check comes before the family's first byte is written, so a refused family leaves no
    // partial text behind.
    if (f.type == MetricType::kHistogram) {
      for (const MetricPoint& m : f.metrics) {
        const auto& b = m.histogram.buckets;
        for (size_t i = 1; i < b.size(); ++i) {
          // The negated "less than" refuses equal bounds and also NaN, for which every comparison
          // is false.
          if (!(b[i - 1].upper_bound < b[i].upper_bound)) {
            return base::Error(base::ErrorKind::kInvalidInput,
                               fmt::format("histogram {} has unordered buckets", f.name));
          }
        }
      }
    }
    out += "# HELP ";
    out += f.name;
    out += ' ';
    append_escaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += type_word(f.type);
    out += '\n';
    for (const MetricPoint& m : f.metrics) {
      if (f.type != MetricType::kHistogram) {
        append_sample(out, f.name, "", m.labels, nullptr, m.value);
        continue;
      }
      for (const Bucket& b : m.histogram.buckets) {
        LabelPair le{"le", format_sample_value(b.upper_bound)};
        append_sample(out, f.name, "_bucket", m.labels, &le,
                      static_cast<double>(b.cumulative_count));
      }
      // The +Inf bucket is made from the total count, so the bucket list must hold finite bounds
      // only; an infinite one there would produce this line twice.
      LabelPair inf{"le", "+Inf"};
      append_sample(out, f.name, "_bucket", m.labels, &inf,
                    static_cast<double>(m.histogram.count));
      append_sample(out, f.name, "_sum", m.labels, nullptr, m.histogram.sum);
      append_sample(out, f.name, "_count", m.labels, nullptr,
                    static_cast<double>(m.histogram.count));
    }
  }
  return {};
}

}  // namespace vorn::system::prometheus
