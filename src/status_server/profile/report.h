// What a CPU profile sampled, grouped by thread name and stack, with every
// address resolved to its functions: the input of the pprof encoder and of
// the flame graph.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "status_server/profile/symbolizer.h"

namespace vorn::status_server::profile {

class CpuSampler;

// One distinct code address of the profile.
struct ReportLocation {
  // The sampled PC for an interrupted instruction, the return address minus
  // one for a caller, so that it points into the call instruction.
  uintptr_t address = 0;
  std::optional<size_t> module;     // index into CpuReport::modules
  std::vector<SymbolFrame> frames;  // innermost inlined first; empty when unknown
};

// The samples of one thread name with one stack.
struct ReportGroup {
  std::string thread_name;
  std::vector<size_t> stack;  // indices into CpuReport::locations, leaf first
  int64_t count = 0;
};

struct CpuReport {
  int frequency = 0;
  int64_t start_time_ns = 0;  // wall clock, since the epoch
  int64_t duration_ns = 0;
  std::vector<LoadedModule> modules;
  std::vector<ReportLocation> locations;
  std::vector<ReportGroup> groups;
};

// One recorded stack, leaf first, and the thread it was taken on.
struct StackSample {
  uint32_t tid = 0;
  std::span<const uintptr_t> pcs;
};

// Rewrites a thread's name before samples are grouped by it.
using ThreadNameProcessor = std::function<std::string(std::string)>;

// Resolves a thread id to its full name: the status server's thread-name map,
// the placement client's, then `names_at_start`, then /proc/self/task/<tid>/comm, else "thread-<tid>".
std::string thread_name_of(uint32_t tid, const std::vector<std::pair<uint32_t, std::string>>& names_at_start);

// Groups `samples` by (processed thread name, stack) and symbolizes every
// distinct address once.
CpuReport build_report(std::span<const StackSample> samples, Symbolizer& symbols,
                       const std::function<std::string(uint32_t)>& name_of_tid,
                       const ThreadNameProcessor& process_name);

// The report of everything `sampler` recorded so far.
base::Result<CpuReport> report_from_sampler(const CpuSampler& sampler, int64_t start_time_ns, int64_t duration_ns,
                                            const ThreadNameProcessor& process_name);

}  // namespace vorn::status_server::profile
