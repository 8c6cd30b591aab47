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

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorn_import/writer.h"
#include "worker/task_hooks.h"

namespace vorn::worker::import {

inline constexpr std::string_view kServiceTarget = "vorn::worker::worker_node_service";

// The import writer's inputs as the task fills them from `input`.
importing::Writer import_writer(const ImportTaskInput& input);

// Runs one import to its end (log target kServiceTarget). Never fails: the
// outcome is the report, the log lines and the removed entry.
// `before_hand_over` is the writer's test seam (empty in production).
boost::asio::awaitable<void> run_import_task(
    ImportTaskInput input, std::function<base::Status(shard::writer::FragWriter&)> before_hand_over = {});

// The body the worker service starts for each accepted ImportWrite.
ImportTaskBody make_import_task_body();

}  // namespace vorn::worker::import
