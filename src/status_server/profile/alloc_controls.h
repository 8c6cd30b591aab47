// The allocator's profiling switches as the status server calls them. They
// change nothing in the allocator and report success: the process runs its
// allocator without these controls, and the routes above answer as if they
// had acted (callers rely on those answers). A heap dump therefore stays the
// empty file it was created as; see docs/deviations.md on heap profiles.
// Log target: "vorn::status_server::profile::alloc_controls".
#pragma once

#include <string_view>

#include "base/result.h"
#include "quaro_alloc/prof_error.h"

namespace vorn::status_server::profile {

using ProfStatus = base::Result<void, quaro_alloc::ProfError>;

// Log "activate_prof" / "deactivate_prof" and succeed.
ProfStatus activate_prof();
ProfStatus deactivate_prof();

// Succeeds unless `path` holds a NUL byte, which no C path can carry.
ProfStatus dump_prof(std::string_view path);

// Logs the purge of 0 arenas, before and after.
void jeprof_purge_arena();

}  // namespace vorn::status_server::profile
