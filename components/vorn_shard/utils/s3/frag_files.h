// The local side of a fragment: relative file names below a fragment folder,
// the object key prefix of a local folder, and which files belong to the
// fragment's searchable segments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "fulmex/src/index/segment_id.h"
#include "vorn_system/async/blocking_runner.h"

namespace vorn::shard::utils::s3 {

// ["a", "b"]: a list of relative file names as messages print it.
std::string format_fnames(const std::vector<std::string>& fnames);
// [Seg("0a1b2c3d"), ...]: a list of segment ids as messages print it.
std::string format_seg_ids(const std::vector<fulmex::index::SegmentId>& seg_ids);

// The part of `path` behind `parent_path`, leading and trailing "/" removed.
// The prefix test is on bytes, not path components: "a/b" is a prefix of
// "a/bc/d" (giving "c/d"). Error "strip_prefix failed: parent_path={}, path={}".
base::Result<std::string> strip_to_relative(std::string_view parent_path, std::string_view path);

// "{key_prefix}/{relative part of local_path below parent_path}", or the key
// prefix alone when the relative part is empty.
base::Result<std::string> to_s3_path(std::string_view key_prefix, std::string_view parent_path,
                                     std::string_view local_path);

// Relative names of every regular file below `root` whose name does not begin
// with ".", depth first, in the file system's order; links are not followed.
base::Result<std::vector<std::string>> list_all_files_in_relative(const std::string& root);

// Keeps, in order, "index/meta.json", "deleted_set" and the files of the
// listed segments ("index/{32 hex digits}..."); drops every other name.
void filter_files_by_seg_ids(std::vector<std::string>& relative_fnames,
                             const std::vector<fulmex::index::SegmentId>& seg_ids);

// Creates "{local_frag_path}/index" with its parents on `blocking` (an
// existing folder is fine). Error "Failed to create local frag index path={}".
boost::asio::awaitable<base::Status> prepare_local_frag_path(
    std::string local_frag_path, std::shared_ptr<system::async::BlockingRunner> blocking);

// "t_{table_id}/i_{index_id}/s_{shard_id}": the log prefix of a shard.
std::string shard_tracing_id(std::int64_t table_id, std::int64_t index_id, std::uint64_t shard_id);

}  // namespace vorn::shard::utils::s3
