/*
 * Joins the parts of a metric name and turns an Opts into a checked Desc. make_desc fills the Desc
 * first and then checks the name, the help and the labels in that order, so the first broken rule
 * decides the error. The character tests are plain ASCII comparisons and don't depend on the
 * locale.
 */
#include "vorn_system/prometheus/opts.h"

#include <fmt/format.h>

namespace vorn::system::prometheus {
namespace {

bool is_alpha_(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string Opts::fq_name() const {
  std::string out;
  for (const std::string* part : {&namespace_, &subsystem, &name}) {
    if (part->empty()) continue;
    // The separator depends on what is already written, so an empty part leaves no stray '_':
    // {"vorn", "", "x"} gives "vorn_x".
    if (!out.empty()) out += '_';
    out += *part;
  }
  return out;
}

bool is_valid_metric_name(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = is_alpha_(c) || c == ':' || (i > 0 && is_digit(c));
    if (!ok) return false;
  }
  return true;
}

bool is_valid_label_name(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(is_alpha_(c) || (i > 0 && is_digit(c)))) return false;
  }
  return true;
}

base::Result<Desc> make_desc(const Opts& opts, std::span<const std::string> label_names) {
  Desc desc{opts.fq_name(), opts.help, {label_names.begin(), label_names.end()}};
  // The joined name is checked, not its parts: a name "9x" passes behind the namespace "vorn", and
  // three empty parts fail here as an empty name.
  if (!is_valid_metric_name(desc.fq_name)) {
    return base::Error(base::ErrorKind::kInvalidInput,
                       fmt::format("'{}' is not a valid metric name", desc.fq_name));
  }
  if (desc.help.empty()) {
    return base::Error(base::ErrorKind::kInvalidInput,
                       fmt::format("metric {} has an empty help text", desc.fq_name));
  }
  for (size_t i = 0; i < label_names.size(); ++i) {
    if (!is_valid_label_name(label_names[i])) {
      return base::Error(base::ErrorKind::kInvalidInput,
                         fmt::format("'{}' is not a valid label name", label_names[i]));
    }
    // Compares with the earlier names only, so {"a", "a"} fails at i = 1, j = 0.
    for (size_t j = 0; j < i; ++j) {
      if (label_names[j] == label_names[i]) {
        return base::Error(base::ErrorKind::kInvalidInput,
                           fmt::format("duplicate label name '{}'", label_names[i]));
      }
    }
  }
  return desc;
}

}  // namespace vorn::system::prometheus
