/*
 * Holds collectors together with the family names they claim, and gathers them into one sorted
 * list of families. collectors_ and names_ change together under mu_, so a name stays taken as
 * long as its collector is registered. gather holds the lock just long enough to copy the
 * pointers, then merges and sorts data of its own.
 */
#include "vorn_system/prometheus/registry.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "vorn_system/prometheus/opts.h"

namespace vorn::system::prometheus {

base::Status Registry::register_collector(std::shared_ptr<Collector> collector) {
  if (!collector) return base::Error(base::ErrorKind::kInvalidInput, "null collector");
  std::vector<Desc> descs = collector->desc();
  std::lock_guard lock(mu_);
  // New names are gathered apart from names_, so an error return halfway leaves the registry
  // unchanged. The set also catches a collector that lists one name twice.
  std::unordered_set<std::string> fresh;
  for (const Desc& d : descs) {
    if (!is_valid_metric_name(d.fq_name)) {
      return base::Error(base::ErrorKind::kInvalidInput,
                         fmt::format("'{}' is not a valid metric name", d.fq_name));
    }
    if (names_.contains(d.fq_name) || !fresh.insert(d.fq_name).second) {
      return base::Error(
          base::ErrorKind::kInvalidInput,
          fmt::format("duplicate metrics collector registration attempted: {}", d.fq_name));
    }
  }
  names_.merge(fresh);
  collectors_.push_back(std::move(collector));
  return {};
}

bool Registry::unregister(const Collector& collector) {
  std::lock_guard lock(mu_);
  // Collectors are matched by address, not by name or content.
  auto it = std::find_if(collectors_.begin(), collectors_.end(),
                         [&](const auto& c) { return c.get() == &collector; });
  if (it == collectors_.end()) return false;
  // The names are asked for again, so desc() must return the same ones as at registration, or
  // stale names stay taken. It runs with mu_ held and must not call back into this registry.
  for (const Desc& d : (*it)->desc()) names_.erase(d.fq_name);
  collectors_.erase(it);
  return true;
}

std::vector<MetricFamily> Registry::gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // The copied shared_ptrs keep each collector alive even if another thread unregisters it
    // during the gathering.
    collectors = collectors_;
  }
  // Collect outside the lock: a collector may be slow or register others.
  std::map<std::string, MetricFamily> by_name;
  for (const auto& c : collectors) {
    for (MetricFamily& f : c->collect()) {
      if (f.metrics.empty()) continue;
      // The first non-empty family of a name supplies the help and the type; later ones add only
      // their metrics.
      auto [it, inserted] = by_name.try_emplace(f.name);
      if (inserted) {
        it->second = std::move(f);
      } else if (it->second.type == f.type) {
        for (MetricPoint& m : f.metrics) it->second.metrics.push_back(std::move(m));
      }
    }
  }
  std::vector<MetricFamily> out;
  out.reserve(by_name.size());
  for (auto& [name, f] : by_name) {
    // Labels compare pair by pair, name before value, and a label list that is a prefix of another
    // sorts first. Metrics with equal labels keep the order in which they were collected.
    std::stable_sort(f.metrics.begin(), f.metrics.end(), [](const MetricPoint& a, const MetricPoint& b) {
      return std::lexicographical_compare(
          a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
          [](const LabelPair& x, const LabelPair& y) {
            return x.name != y.name ? x.name < y.name : x.value < y.value;
          });
    });
    out.push_back(std::move(f));
  }
  return out;
}

Registry& default_registry() {
  static Registry* registry = new Registry();  // never destroyed: used by exiting threads
  return *registry;
}

base::Status register_default(std::shared_ptr<Collector> collector) {
  return default_registry().register_collector(std::move(collector));
}

}  // namespace vorn::system::prometheus
