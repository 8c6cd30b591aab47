// Naming of a metric: namespace, subsystem and name joined by "_", and the
// checks every metric and label name must pass.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vorn_system/prometheus/family.h"

namespace vorn::system::prometheus {

struct Opts {
  std::string namespace_;
  std::string subsystem;
  std::string name;
  std::string help;

  // namespace_ "_" subsystem "_" name, leaving out empty parts.
  std::string fq_name() const;
};

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool is_valid_metric_name(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, and not starting with "__" (reserved).
bool is_valid_label_name(std::string_view name);

// Builds and checks the descriptor of a family: valid names, non-empty help,
// no repeated label name.
base::Result<Desc> make_desc(const Opts& opts, std::span<const std::string> label_names);

}  // namespace vorn::system::prometheus
