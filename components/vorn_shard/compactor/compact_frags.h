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
#include "vorn_shard/config/worker_node_config.h"
#include "vorn_system/async/blocking_pool.h"

namespace vorn::shard::compactor {

struct ShardCompactorStat;

// The log target of the driver's lines.
inline constexpr std::string_view kShardCompactorTarget = "vorn_shard::compactor::shard_compactor";

// Compacts `request`'s fragments into `output_path` (a fresh fragment folder
// below `local_data_path`) and gives the report. Every disk and engine step
// runs on `blocking` (which must outlive the call), never on the awaiting
// coroutine's thread, so the caller may run on the runtime.
// Both the working folder and `output_path` are gone when it returns, on
// success and on failure (a failed removal is logged). After a failed upload
// the objects it stored of the output are deleted first (best effort, within
// utils::s3::kUnregisteredRemovalLimit; what is left is logged). An abort
// of the caller during the upload (the node stopping) ends the upload, then
// deletes what it stored the same way (deaf to aborts from then on, so
// bounded by that limit alone: the caller's task stays deaf to them after the
// call too), removes both folders, and ends the call with a kCancelled error. `stat_out`, when given, receives the statistics of
// a successful run.
boost::asio::awaitable<base::Result<vorn::FinishCompactFragRequest>> compact_frags(
    vorn::CompactFragRequest request, config::WorkerNodeConfig config, std::string output_path,
    std::shared_ptr<system::async::BlockingPool> blocking, ShardCompactorStat* stat_out = nullptr);

// Downloads the files of `frag` from `bucket` into
// `work_dir`/downloading/`frag_path`, checks every engine file against the
// CRC-32 of its footer, then renames the folder to `work_dir`/`frag_path`,
// which it gives. Precondition: `frag.frag_path()` passed check_frag_path.
boost::asio::awaitable<base::Result<std::string>> download_frag(
    std::shared_ptr<const common::s3::S3Client> client, std::string bucket, std::string work_dir,
    vorn::FragMeta frag, std::shared_ptr<system::async::BlockingPool> blocking);

// A fragment path from a request becomes a local path: it must be non-empty
// and relative, without NUL and without "." or ".." segments.
base::Status check_frag_path(std::string_view frag_path);

// Checks that the engine file at `path` ends in a well-formed footer whose
// CRC-32 matches the body. Synchronous.
base::Status verify_footed_file(const std::string& path);

}  // namespace vorn::shard::compactor
