// A CPU report drawn as an SVG flame graph: one tower per thread name, the
// thread name at the bottom, callers below their callees, each frame as wide
// as its share of the samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "status_server/profile/report.h"

namespace vorn::status_server::profile {

// One stack, root first (the thread name, then the outermost function), with
// its sample count.
struct FoldedStack {
  std::vector<std::string> frames;
  int64_t count = 0;
};

// The report's groups as root-first stacks; inlined functions become frames
// of their own above the function they were inlined into.
std::vector<FoldedStack> fold_report(const CpuReport& report);

// The SVG document of `stacks`; empty when there is no sample at all.
std::string render_flamegraph(const std::vector<FoldedStack>& stacks);

}  // namespace vorn::status_server::profile
