// The body of one accepted compaction: runs the compaction driver, reports
// a successful compaction to the meta service, and records the task's end
// in the node's register of running compactions.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vorn_grpc/generated/vorn.pb.h"
#include "worker/task_hooks.h"
#include "worker/task_turns.h"

namespace vorn::worker::compaction {

// The log target of the task's lines, shared with the worker service.
inline constexpr std::string_view kCompactionTaskTarget = "vorn::worker::worker_node_service";

// How many compactions a node runs at once; the others wait for a turn
// (worker/task_turns.h). A compaction runs its blocking steps one at a time,
// so this is also the most pool threads compactions hold at once. Two keep
// a shard beside a burst of compactions at its rate alone on four cores
// (bench/compaction_beside_bench.cc), while the burst as a whole takes about
// as long as with every compaction at once: the merges share the cores
// either way.
inline constexpr size_t kCompactionTurns = 2;

// The compaction itself, giving the report to send. Empty: the compaction
// driver (shard::compactor::compact_frags) on `input.runtime.blocking`.
// Tests hand in a stand-in that holds its pool thread.
using CompactionDriver =
    std::function<boost::asio::awaitable<base::Result<vorn::FinishCompactFragRequest>>(const CompactionTaskInput&)>;

// Runs the compaction of `input` to its end, at once (no turn). Never throws
// and never fails: the outcome is the report and the register. The entry
// goes after a failed compaction and after a successful report; after a
// failed report it stays with its alive mark cleared, so a repeated request
// runs the compaction again. Synchronous steps go to `input.runtime.blocking`.
// An abort (the node's stop) ends the compaction where it lands, as
// shard::compactor::compact_frags says: a blocking step under way is waited
// for, what the upload stored is removed, the folders go. Once the output
// is stored whole the abort is not heard and the report goes on, bounded by
// its call's deadline, so an abort never leaves a stored output unreported.
// After an abort the task runs deaf to aborts to its end, and its entry
// goes as after any failure.
boost::asio::awaitable<void> run_compaction_task(CompactionTaskInput input, CompactionDriver driver = {});

// The body the worker service starts for each accepted compaction: it waits
// for a turn of `turns` (shared by every copy of the body and by whoever
// else holds the owner), then runs the compaction. A compaction still
// waiting when the last owner goes (the node stops) ends without running and
// takes its entry out; one whose task is aborted while it waits, or as its
// turn is granted, ends there, holding no turn, and takes its entry out too.
CompactionTaskBody make_compaction_task_body(std::shared_ptr<const TaskTurnsOwner> turns,
                                             CompactionDriver driver = {});
// With turns of its own: kCompactionTurns, the real driver.
CompactionTaskBody make_compaction_task_body();

}  // namespace vorn::worker::compaction
