/*
 * Turns raw stack samples into a CpuReport. report_from_sampler collects the samples and a
 * symbolizer for this process and hands both to build_report, which merges equal addresses into
 * locations and equal stacks into counted groups. Thread names come in through a callback, so
 * build_report itself does not depend on live threads.
 */
#include "status_server/profile/report.h"

#include <fstream>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "status_server/profile/sampler.h"
#include "quaro_util/sys/thread.h"
#include "vorn_system/thread/thread.h"

namespace vorn::status_server::profile {
namespace {

struct VecHash {
  size_t operator()(const std::vector<uintptr_t>& v) const {
    size_t h = v.size();
    for (uintptr_t x : v) h = h * 1000003u ^ std::hash<uintptr_t>()(x);
    return h;
  }
};

}  // namespace

std::string thread_name_of(uint32_t tid, const std::vector<std::pair<uint32_t, std::string>>& names_at_start) {
  // The status server's copy of the name map first, then the placement
  // client's (its "tso-worker" and "plaxmonitor" threads register there).
  auto now = vorn::system::thread::Facility::thread_name_map_snapshot();
  if (auto it = now.find(tid); it != now.end()) return it->second;
  auto placement = quaro_util::sys::thread::Facility::thread_name_map_snapshot();
  if (auto it = placement.find(tid); it != placement.end()) return it->second;
  for (const auto& [t, name] : names_at_start) {
    if (t == tid) return name;
  }
  // Asks the kernel for a thread that none of the maps knows. The file cannot be opened once the
  // thread has exited, and then tid 42 becomes "thread-42".
  std::ifstream comm(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty()) return name;
  return fmt::format("thread-{}", tid);
}

CpuReport build_report(std::span<const StackSample> samples, Symbolizer& symbols,
                       const std::function<std::string(uint32_t)>& name_of_tid,
                       const ThreadNameProcessor& process_name) {
  CpuReport report;
  report.modules = symbols.modules();

  // Adjusted addresses (leaf as is, callers minus one), so one address is one
  // location whatever position it had.
  std::unordered_map<uintptr_t, size_t> location_of;
  std::unordered_map<uint32_t, std::string> name_cache;
  std::map<std::pair<std::string, std::vector<size_t>>, int64_t> counts;
  std::vector<size_t> stack;
  for (const StackSample& s : samples) {
    // The name is looked up once per tid, so all samples of a thread carry the same name within
    // one report.
    auto [it, fresh] = name_cache.try_emplace(s.tid);
    if (fresh) it->second = process_name ? process_name(name_of_tid(s.tid)) : name_of_tid(s.tid);
    stack.clear();
    for (size_t i = 0; i < s.pcs.size(); ++i) {
      // A caller's pc is a return address, which may already belong to the next source line or
      // function; one byte back lies inside the call. For example, pcs 0x1000, 0x2005 become
      // 0x1000, 0x2004.
      uintptr_t addr = i == 0 ? s.pcs[i] : s.pcs[i] - 1;
      auto [loc, added] = location_of.try_emplace(addr, report.locations.size());
      if (added) {
        ReportLocation l;
        l.address = addr;
        report.locations.push_back(std::move(l));
      }
      stack.push_back(loc->second);
    }
    // The key holds the processed name, not the tid: two threads both named "worker" with the same
    // stack make one group with count 2.
    ++counts[{it->second, stack}];
  }
  // Symbols are resolved after merging, so each distinct address is looked up once.
  for (ReportLocation& l : report.locations) {
    l.module = symbols.module_index(l.address);
    l.frames = symbols.frames(l.address);
  }
  for (auto& [key, count] : counts) {
    report.groups.push_back(ReportGroup{key.first, key.second, count});
  }
  return report;
}

base::Result<CpuReport> report_from_sampler(const CpuSampler& sampler, int64_t start_time_ns, int64_t duration_ns,
                                            const ThreadNameProcessor& process_name) {
  std::vector<StackSample> samples;
  sampler.for_each_sample([&](const RawSample& s) {
    // The sample holds a span over the sampler's own pcs, not a copy, so that memory must stay
    // unchanged until build_report returns.
    samples.push_back(StackSample{s.tid, std::span<const uintptr_t>(s.pcs, s.depth)});
  });
  VORN_ASSIGN_OR_RETURN(std::unique_ptr<Symbolizer> symbols, Symbolizer::for_current_process());
  const auto& names_at_start = sampler.names_at_start();
  CpuReport report = build_report(
      samples, *symbols, [&](uint32_t tid) { return thread_name_of(tid, names_at_start); }, process_name);
  // build_report does not fill in these three fields, and encode_pprof refuses a report whose
  // frequency is below 1.
  report.frequency = sampler.frequency();
  report.start_time_ns = start_time_ns;
  report.duration_ns = duration_ns;
  return report;
}

}  // namespace vorn::status_server::profile
