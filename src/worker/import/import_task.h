// The body of an accepted import (module worker::import): the import writer
// turns the file into one registered base fragment, then the outcome goes to
// the meta service with FinishImportPartitionBuild and the import's register
// entry is removed, whatever the report's outcome. No report is retried.
//
// Kept as the meta service expects them: the fragment's files go to the
// import file's own bucket (the bucket named in `frag_prefix` is not used),
// and the client options in either URL are ignored, the node's own `s3`
// settings serve both.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorn_import/writer.h"
#include "vorn_system/prometheus/values.h"
#include "worker/task_hooks.h"
#include "worker/task_turns.h"

namespace vorn::worker::import {

inline constexpr std::string_view kServiceTarget = "vorn::worker::worker_node_service";

// The import writer's inputs as the task fills them from `input`.
importing::Writer import_writer(const ImportTaskInput& input);

// Runs one import to its end (log target kServiceTarget). Never fails: the
// outcome is the report, the log lines and the removed entry.
// `before_hand_over` is the writer's test seam (empty in production);
// `on_pool_work_done` is the writer's (importing::Writer) and may be empty;
// `on_writer_done`, if given, is called on this task once the writer has
// ended (its fragment registered, or its folder removed), before the report.
boost::asio::awaitable<void> run_import_task(
    ImportTaskInput input, std::function<base::Status(shard::writer::FragWriter&)> before_hand_over = {},
    std::function<void()> on_pool_work_done = {}, std::function<void()> on_writer_done = {});

// How many imports hold a turn at once (worker/task_turns.h): those reading
// their file and building and finalizing their fragment. An import runs
// those blocking steps one at a time, so this is also the most pool threads
// imports hold at once. An import gives its turn back once its fragment is
// finalized: its uploads and registration only wait on the network, and
// they retry without limit while object storage or the meta service fails
// in a way that can pass, so a turn held through them would keep every
// later import waiting.
inline constexpr size_t kImportTurns = 2;

// How many imports hold a place at once (worker/task_turns.h): from before
// their file is opened until their writer has ended, so also those whose
// uploads or registration retry. Each holds one fragment folder and one
// fragment writer; the rest wait with none (only their register entry and
// what the handler opened for them). An upload refused for good ends its
// import once the refusal has lasted (kRefusalAttempts attempts over
// kRefusalSpan, vorn_shard/writer/refusal_streak.h), so such refusals keep
// a place only that long. More places than turns let uploads run beside the
// builds of the imports in their turn.
inline constexpr size_t kImportPlaces = 8;
static_assert(kImportPlaces >= kImportTurns, "an import in its turn holds a place");

inline constexpr std::string_view kImportPlacesHeldName = "vorn_import_places_held";

// The gauge kImportPlacesHeldName: how many imports hold a place of the
// places the bodies below make themselves (the node's), in the process's
// default registry, registered on the first call (a failure to register is
// logged, and the gauge still counts). Lives until the process ends.
std::shared_ptr<system::prometheus::IntGauge> import_places_held();

// The body the worker service starts for each accepted ImportWrite: it waits
// for a place of `places`, then for a turn of `turns` (each shared by every
// copy of the body and by whoever else holds its owner), runs the import
// with `before_hand_over` as the writer's seam, gives the turn back when the
// writer's pool work ends (the import then uploads and registers outside
// any turn) and the place when the writer has ended (the report follows).
// An import still waiting when the last owner goes (the node stops) ends
// without running or reporting and takes its entry out.
ImportTaskBody make_import_task_body(std::shared_ptr<const TaskTurnsOwner> turns,
                                     std::shared_ptr<const TaskTurnsOwner> places,
                                     std::function<base::Status(shard::writer::FragWriter&)> before_hand_over = {});
// With places of its own: kImportPlaces, counted by import_places_held().
ImportTaskBody make_import_task_body(std::shared_ptr<const TaskTurnsOwner> turns,
                                     std::function<base::Status(shard::writer::FragWriter&)> before_hand_over = {});
// With turns and places of its own: kImportTurns, kImportPlaces, no seam.
ImportTaskBody make_import_task_body();

}  // namespace vorn::worker::import
