// A set of collectors gathered together; `default_registry()` is the
// process-wide one that the metrics route encodes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "vorn_system/prometheus/family.h"

namespace vorn::system::prometheus {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a collector. Fails, adding nothing, when one of its family names is
  // already registered (by this or another collector) or is invalid.
  base::Status register_collector(std::shared_ptr<Collector> collector);

  // Removes a registered collector and frees its names; false when absent.
  bool unregister(const Collector& collector);

  // Collects every collector: families sorted by name, metrics of a family by
  // their label values; families with no metric are left out. Families of one
  // name from several collectors are merged when their types agree; a family
  // whose type clashes with an earlier one of its name is dropped.
  std::vector<MetricFamily> gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::unordered_set<std::string> names_;
};

// The process-wide registry, created on first use and never destroyed.
Registry& default_registry();

// Registers in the default registry.
base::Status register_default(std::shared_ptr<Collector> collector);

}  // namespace vorn::system::prometheus
