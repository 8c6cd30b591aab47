/*
 * Maps files below a local fragment folder to relative names and object keys, and narrows a list
 * of names to chosen segments. `list_all_files_in_relative` walks the folder and cuts each path
 * with `strip_to_relative`, giving names in the "index/..." form that `filter_files_by_seg_ids`
 * compares; `to_s3_path` uses the same cut before adding the key prefix. `prepare_local_frag_path`
 * creates the index folder on the blocking runner, away from the coroutine's own thread.
 */
#include "vorn_shard/utils/s3/frag_files.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "vorn_common/s3/blocking.h"
#include "text/debug_str.h"
#include "text/utf8.h"

namespace vorn::shard::utils::s3 {

namespace fs = std::filesystem;
using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using fulmex::index::SegmentId;

namespace {
spdlog::logger& logger() {
  static spdlog::logger& l = base::log::target("vorn_shard::utils::s3");
  return l;
}

// Invalid UTF-8 becomes U+FFFD, one per bad byte, as names are shown as text.
std::string lossy_utf8(std::string_view bytes) {
  return system::text::lossy_utf8(bytes, system::text::Replacement::kPerByte);
}
}  // namespace

std::string format_fnames(const std::vector<std::string>& fnames) {
  std::string out = "[";
  for (std::size_t i = 0; i < fnames.size(); ++i) {
    if (i > 0) out += ", ";
    out += system::text::debug_quote(fnames[i]);
  }
  return out + "]";
}

std::string format_seg_ids(const std::vector<SegmentId>& seg_ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < seg_ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += seg_ids[i].debug_string();
  }
  return out + "]";
}

Result<std::string> strip_to_relative(std::string_view parent_path, std::string_view path) {
  if (!path.starts_with(parent_path)) {
    return Error(ErrorKind::kInvalidInput,
                 fmt::format("strip_prefix failed: parent_path={}, path={}", parent_path, path));
  }
  // Slashes are trimmed at both ends, so parent "/d/f" and path "/d/f//index/a/" give "index/a".
  // Equal paths give an empty string, which `to_s3_path` relies on.
  std::string_view rest = path.substr(parent_path.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

Result<std::string> to_s3_path(std::string_view key_prefix, std::string_view parent_path,
                               std::string_view local_path) {
  VORN_ASSIGN_OR_RETURN(std::string rel, strip_to_relative(parent_path, local_path));
  // Without this case the key would end in a stray "/".
  if (rel.empty()) return std::string(key_prefix);
  return fmt::format("{}/{}", key_prefix, rel);
}

Result<std::vector<std::string>> list_all_files_in_relative(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  auto walk_error = [&](const std::error_code& e, const std::string& where) {
    return Error(ErrorKind::kIo, fmt::format("IO error for operation on {}: {}", where, e.message()));
  };
  // A root that cannot be opened yields the end iterator, so without this check it would look like
  // an empty folder.
  if (ec) return walk_error(ec, root);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return walk_error(ec, root);
    // symlink_status: a link is neither followed nor counted as a file.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return walk_error(ec, it->path().string());
    // Folders are skipped as entries, but the iterator still descends into them.
    if (!fs::is_regular_file(st)) continue;
    const std::string name = lossy_utf8(it->path().filename().native());
    // Tests the file's own name only: a plain file inside a folder such as ".tmp" is still listed.
    if (name.starts_with(".")) continue;
    VORN_ASSIGN_OR_RETURN(std::string rel, strip_to_relative(root, lossy_utf8(it->path().native())));
    out.push_back(std::move(rel));
  }
  // A failed `increment` turns the iterator into the end iterator, so the loop stops before its
  // own check runs. The error has to be picked up here, or a partial list would pass as complete.
  if (ec) return walk_error(ec, root);
  return out;
}

void filter_files_by_seg_ids(std::vector<std::string>& relative_fnames,
                             const std::vector<SegmentId>& seg_ids) {
  std::vector<std::string> prefixes;
  prefixes.reserve(seg_ids.size());
  // Compared as a prefix, so whatever follows the hex digits, such as an extension, is accepted.
  for (const auto& id : seg_ids) prefixes.push_back("index/" + id.hex_string());
  logger().debug("Input relative_fnames={}, seg_ids={}", format_fnames(relative_fnames),
                 format_seg_ids(seg_ids));
  // The predicate returns true to drop a name. With no segment ids, only the two fixed names can
  // remain.
  std::erase_if(relative_fnames, [&](const std::string& name) {
    if (name == "index/meta.json" || name == "deleted_set") return false;
    for (const auto& p : prefixes) {
      if (name.starts_with(p)) return false;
    }
    return true;
  });
  logger().debug("Filtered relative_fnames={}", format_fnames(relative_fnames));
}

// Parameters are taken by value so that they live in the coroutine frame across the suspension.
boost::asio::awaitable<Status> prepare_local_frag_path(std::string local_frag_path,
                                                       std::shared_ptr<system::async::BlockingRunner> blocking) {
  const std::string index_path = local_frag_path + "/index";
  // Captures `index_path` by reference, so the coroutine frame holding it must outlive the job.
  auto make = [&index_path]() -> Status {
    std::error_code ec;
    fs::create_directories(index_path, ec);
    // Only the error code counts: `create_directories` also returns false when the folder already
    // exists, which is no failure.
    if (ec) {
      return Error(ErrorKind::kIo, fmt::format("{} (os error {})", ec.message(), ec.value()))
          .context(fmt::format("Failed to create local frag index path={}", index_path));
    }
    return base::ok_status();
  };
  auto made = co_await common::s3::run_blocking(std::move(blocking), std::move(make));
  co_return made;
}

std::string shard_tracing_id(std::int64_t table_id, std::int64_t index_id, std::uint64_t shard_id) {
  return fmt::format("t_{}/i_{}/s_{}", table_id, index_id, shard_id);
}

}  // namespace vorn::shard::utils::s3
