// The body of one accepted compaction: runs the compaction driver, reports
// a successful compaction to the meta service, and records the task's end
// in the node's register of running compactions.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "worker/task_hooks.h"

namespace vorn::worker::compaction {

// The log target of the task's lines, shared with the worker service.
inline constexpr std::string_view kCompactionTaskTarget = "vorn::worker::worker_node_service";

// Runs the compaction of `input` to its end. Never throws and never fails:
// the outcome is the report and the register. The entry goes after a failed
// compaction and after a successful report; after a failed report it stays
// with its alive mark cleared, so a repeated request runs the compaction
// again. Synchronous steps go to `input.runtime.blocking`.
boost::asio::awaitable<void> run_compaction_task(CompactionTaskInput input);

// The body the worker service starts for each accepted compaction.
CompactionTaskBody make_compaction_task_body();

}  // namespace vorn::worker::compaction
