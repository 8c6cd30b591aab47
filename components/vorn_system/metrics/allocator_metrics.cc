/*
 * Publishes the allocator's figures as gauges. collect() writes process-wide stats, the arena
 * count and per-thread sums into the gauges that create() built, then returns what those gauges
 * hold. Threads are grouped by trimmed name, so numbered members of a pool share one series. The
 * gauges persist between calls, so a source that yields nothing leaves its earlier values
 * standing.
 */
#include "vorn_system/metrics/allocator_metrics.h"

#include <map>

#include "quaro_alloc/mallctl.h"
#include "quaro_alloc/stats.h"
#include "quaro_alloc/thread_memory.h"

namespace vorn::system::metrics {

namespace prom = prometheus;

std::string_view trim_thread_name(std::string_view name) {
  // Scans from the back and stops at the first other character: "a1-b2" loses only the 2. Testing
  // end > 0 first keeps an all-digit name from being indexed before its start.
  size_t end = name.size();
  while (end > 0 && ((name[end - 1] >= '0' && name[end - 1] <= '9') || name[end - 1] == '-')) --end;
  // The result views the caller's buffer and must not outlive it; collect() copies it into a
  // std::string for its map keys.
  return name.substr(0, end);
}

base::Result<std::shared_ptr<AllocStatsCollector>> AllocStatsCollector::create(
    std::string_view namespace_) {
  std::string ns(namespace_);
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<AllocStatsCollector> c(new AllocStatsCollector());
  VORN_ASSIGN_OR_RETURN(c->allocation_,
                        prom::IntGaugeVec::create({ns, "", "allocator_stats", "Allocator stats"}, {"type"}));
  VORN_ASSIGN_OR_RETURN(
      c->thread_stats_,
      prom::IntGaugeVec::create(
          {ns, "", "allocator_thread_stats", "The allocation statistic for threads."},
          {"type", "thread_name"}));
  VORN_ASSIGN_OR_RETURN(
      c->thread_allocation_,
      prom::IntGaugeVec::create(
          {ns, "", "allocator_thread_allocation", "The allocation statistic for threads."},
          {"type", "thread_name"}));
  VORN_ASSIGN_OR_RETURN(c->arena_count_,
                        prom::Single<prom::IntGauge>::create(
                            {ns, "", "allocator_arena_count", "The count of arenas in the allocator."}));
  // Same order as the families returned by collect(); keep the two in step.
  c->descs_ = {c->allocation_->descriptor(), c->thread_stats_->descriptor(),
               c->thread_allocation_->descriptor(), c->arena_count_->descriptor()};
  return c;
}

std::vector<prom::MetricFamily> AllocStatsCollector::collect() const {
  auto stats = quaro_alloc::fetch_stats();
  if (stats.ok() && stats->has_value()) {
    for (const auto& [name, value] : **stats) {
      allocation_->with_label_values({name}).set(static_cast<int64_t>(value));
    }
  }

  // Without an allocator there is no arena count to report; leave the gauge.
  uint32_t narenas = 0;
  if (quaro_alloc::mallctl_read(quaro_alloc::linked_mallctl(), "arenas.narenas", narenas) == 0) {
    arena_count_->set(narenas);
  }

  {
    // Totals are built before any gauge is touched, because set() replaces the value: written
    // thread by thread, "worker" would show only the last of worker-1 and worker-2.
    std::map<std::string, quaro_alloc::ArenaStats> sums;
    quaro_alloc::for_each_thread_arena([&](const std::string& name, uint64_t arena) {
      auto a = quaro_alloc::fetch_arena_stats(arena);
      auto& s = sums[std::string(trim_thread_name(name))];
      s.resident += a.resident;
      s.mapped += a.mapped;
      s.retained += a.retained;
    });
    for (const auto& [name, s] : sums) {
      thread_stats_->with_label_values({"resident", name}).set(static_cast<int64_t>(s.resident));
      thread_stats_->with_label_values({"mapped", name}).set(static_cast<int64_t>(s.mapped));
      thread_stats_->with_label_values({"retained", name}).set(static_cast<int64_t>(s.retained));
    }
  }

  {
    std::map<std::string, std::pair<uint64_t, uint64_t>> sums;
    quaro_alloc::for_each_thread_memory([&](const quaro_alloc::ThreadMemorySample& t) {
      auto& s = sums[std::string(trim_thread_name(t.thread_name))];
      // A missing counter adds 0, but the name still gets its entry and so its series.
      s.first += t.allocated.value_or(0);
      s.second += t.deallocated.value_or(0);
    });
    for (const auto& [name, s] : sums) {
      thread_allocation_->with_label_values({"alloc", name}).set(static_cast<int64_t>(s.first));
      thread_allocation_->with_label_values({"dealloc", name}).set(static_cast<int64_t>(s.second));
    }
  }

  std::vector<prom::MetricFamily> out;
  // The casts give the braced list a single element type, since the gauges are of two different
  // classes.
  for (const prom::Collector* c :
       {static_cast<const prom::Collector*>(allocation_.get()),
        static_cast<const prom::Collector*>(thread_stats_.get()),
        static_cast<const prom::Collector*>(thread_allocation_.get()),
        static_cast<const prom::Collector*>(arena_count_.get())}) {
    for (auto& f : c->collect()) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace vorn::system::metrics
