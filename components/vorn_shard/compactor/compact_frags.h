// The compaction driver: carries out one CompactFragments order. Validates
// the request, picks the input fragments that overlap the shard's range,
// downloads them into a fresh working folder below `local_data_path`, has
// the shard compactor merge them into one fragment, uploads it and gives the
// report for the meta service. It talks to object storage only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vorn_common/s3/client.h"
#include "vorn_grpc/generated/vorn.pb.h"
#include "vorn_shard/compactor/on_pool.h"
#include "vorn_shard/config/worker_node_config.h"
#include "vorn_system/async/blocking_pool.h"

namespace vorn::shard::compactor {

struct ShardCompactorStat;

// Compacts `request`'s fragments into `output_path` (a fresh fragment folder
// below `local_data_path`) and gives the report. Every disk and engine step
// runs on `blocking` (which must outlive the call), never on the awaiting
// coroutine's thread, so the caller may run on the runtime. `hook`, when
// given, is called as each blocking step begins (on_pool.h).
// Both the working folder and `output_path` are gone when it returns, on
// success and on failure, and when an exception other than the aborted wait
// escapes it (the same one, after the removal; a failed removal is logged).
// After a failed upload the objects it stored of the output are deleted
// first (best effort, within utils::s3::kUnregisteredRemovalLimit; what is
// left is logged).
// An abort of the caller (the node's stop):
//  - before the upload: at a blocking step, which is waited for (on_pool),
//    or at a download's request, which ends with the aborted wait thrown or
//    as its error value: either way the call stops listening, removes both
//    folders and ends with the kCancelled error "compaction stopped by an
//    abort, output_path=<output_path>";
//  - during the upload: it ends the upload, deletes what it stored as
//    above, removes both folders, and ends the call with the kCancelled
//    error "compaction stopped during its upload, output_path=…";
//  - once the output is stored whole: it is not heard; the call ends as a
//    successful one.
// After the upload, and once a failure or an abort is seen anywhere, the
// call runs deaf to aborts, each step bounded by its own limit, and the
// caller's task stays deaf after the call too. `stat_out`, when given,
// receives the statistics of a successful run.
boost::asio::awaitable<base::Result<vorn::FinishCompactFragRequest>> compact_frags(
    vorn::CompactFragRequest request, config::WorkerNodeConfig config, std::string output_path,
    std::shared_ptr<system::async::BlockingPool> blocking, ShardCompactorStat* stat_out = nullptr,
    StepHook hook = {});

// Downloads the files of `frag` from `bucket` into
// `work_dir`/downloading/`frag_path`, checks every engine file against the
// CRC-32 of its footer, then renames the folder to `work_dir`/`frag_path`,
// which it gives. Precondition: `frag.frag_path()` passed check_frag_path.
boost::asio::awaitable<base::Result<std::string>> download_frag(
    std::shared_ptr<const common::s3::S3Client> client, std::string bucket, std::string work_dir,
    vorn::FragMeta frag, std::shared_ptr<system::async::BlockingPool> blocking, StepHook hook = {});

// A fragment path from a request becomes a local path: it must be non-empty
// and relative, without NUL and without "." or ".." segments.
base::Status check_frag_path(std::string_view frag_path);

// Checks that the engine file at `path` ends in a well-formed footer whose
// CRC-32 matches the body. Synchronous.
base::Status verify_footed_file(const std::string& path);

}  // namespace vorn::shard::compactor
