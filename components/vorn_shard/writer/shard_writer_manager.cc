/*
 * Keeps a worker node's shard writers in a hash map and handles the start and end of their lives.
 * Creation checks the fragment settings, wipes the local data folder and builds the S3 client, in
 * that order, so a rejected setting costs no data. Writers leave the map by node extraction, which
 * hands the caller ownership before any shutdown is awaited. The file operations report through
 * error codes, which are turned into errors that carry the path as the caller wrote it.
 */
#include "vorn_shard/writer/shard_writer_manager.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/ranges.h>

#include "codec/hex.h"
#include "text/debug_str.h"
#include "vorn_shard/utils/s3/frag_files.h"
#include "vorn_shard/utils/s3/upload_frag.h"

namespace vorn::shard::writer {

namespace fs = std::filesystem;

namespace {

spdlog::logger& manager_log() { return base::log::target(kShardWriterManagerTarget); }

// Quotes the path as given, not its normalised form, so the message matches what stands in the
// configuration.
base::Error refuse(const std::string& path, std::string_view why) {
  return base::Error(base::ErrorKind::kInvalidInput,
                     fmt::format("Refusing to reset the local data folder {}: {}", system::text::debug_quote(path),
                                 why));
}

base::Error os_error(const std::error_code& ec, std::string context) {
  return base::Error::from_errno(ec.value()).context(std::move(context));
}

// `path` without trailing separators (the root keeps its one).
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// The checks run from purely lexical ones to ones that read the disk, and all come before the
// first removal.
base::Status reset_data_folder(const std::string& path) {
  if (path.empty()) return refuse(path, "the path is empty");
  // Normalising turns "/tmp/.." into "/" and "some/.." into ".". The trailing slash must go too,
  // or "a/b/" would have an empty last part and the filename test below would look at nothing.
  const fs::path normal(without_trailing_slashes(fs::path(path).lexically_normal().string()));
  if (normal.has_root_directory() && !normal.has_relative_path()) return refuse(path, "it is the root folder");
  if (normal.filename() == "." || normal.filename() == "..") {
    return refuse(path, "it names no folder of its own");
  }
  // Uses the caller's spelling, since lexical ".." folding can name another folder when a part is
  // a link. Without the strip, "link/" would be resolved through the link and pass as a plain
  // folder.
  const fs::path target(without_trailing_slashes(path));
  std::error_code ec;
  // Reads the entry itself rather than what a link points to, which the symlink refusal depends
  // on.
  const fs::file_status st = fs::symlink_status(target, ec);
  // Any failure to read the status counts as "does not exist".
  const bool exists = !ec && fs::exists(st);
  if (exists) {
    if (fs::is_symlink(st)) return refuse(path, "it is a symbolic link");
    if (!fs::is_directory(st)) return refuse(path, "it exists and is not a folder");
    ec.clear();
    // Links found inside are removed as links. On failure the count is the largest uintmax_t, so
    // ec has to be checked before the count is used.
    const std::uintmax_t removed = fs::remove_all(target, ec);
    if (ec) return os_error(ec, fmt::format("Failed to remove {}", system::text::debug_quote(path)));
    // The folder itself is one of the removed entries.
    manager_log().info("Removed the local data folder {} with {} entries beneath it",
                       system::text::debug_quote(path), removed > 0 ? removed - 1 : 0);
  }
  // Looking up a missing folder can leave its code in ec. A status failure of another kind also
  // arrives here and shows up as a creation error if the folder cannot be made.
  ec.clear();
  fs::create_directories(target, ec);
  if (ec) return os_error(ec, fmt::format("Create {}", system::text::debug_quote(path)));
  return base::ok_status();
}

// An empty key prints as nothing, so a shard without a start key reads "[, 02)".
std::string add_shard_line(const utils::ShardMeta& meta) {
  return fmt::format("{} add_shard, range=[{}, {}), last_cdc_file={}",
                     utils::s3::shard_tracing_id(meta.table_id, meta.index_id, meta.shard_id),
                     codec::hex_lower(std::string_view(meta.start_key)),
                     codec::hex_lower(std::string_view(meta.end_key)), meta.cdc_s3_last_file);
}

base::Result<ShardWriterManager> ShardWriterManager::create(config::WorkerNodeConfig config, ShardRuntime rt) {
  config::FragWriterConfig& fw = config.frag_writer;
  if (fw.index_flush_interval.as_nanos() <= std::chrono::nanoseconds::zero()) {
    return base::Error(base::ErrorKind::kInvalidInput,
                       "frag_writer.index_flush_interval must be above zero: zero cuts one fragment per row");
  }
  if (fw.index_flush_size_limit.bytes() == 0) {
    return base::Error(base::ErrorKind::kInvalidInput,
                       "frag_writer.index_flush_size_limit must be above zero: zero cuts one fragment per row");
  }
  // Runs after both limit checks, so a refused configuration leaves the old folder untouched.
  base::Status reset = reset_data_folder(fw.local_data_path);
  if (!reset.ok()) return std::move(reset).error();
  std::shared_ptr<const common::s3::S3Client> s3 = utils::s3::new_s3_client(config.s3);
  return ShardWriterManager(std::move(fw), std::move(s3), std::move(rt));
}

std::optional<ShardWriter> ShardWriterManager::take_shard(uint64_t shard_id) {
  // extract gives an empty node for an unknown id; otherwise the node owns the writer and the map
  // no longer lists it.
  auto node = shard_writers_.extract(shard_id);
  if (node.empty()) {
    manager_log().info("remove_shard not found, shard_id={}", shard_id);
    return std::nullopt;
  }
  // The tracing id is read before the writer is moved from on the next line.
  manager_log().info("{} remove_shard", node.mapped().tracing_id());
  return std::optional<ShardWriter>(std::move(node.mapped()));
}

boost::asio::awaitable<void> ShardWriterManager::remove_shard(uint64_t shard_id) {
  // The writer lives in this coroutine's frame until its shutdown ends, while the map has already
  // lost the id.
  std::optional<ShardWriter> writer = take_shard(shard_id);
  if (!writer) co_return;
  co_await std::move(*writer).shutdown();
}

boost::asio::awaitable<void> ShardWriterManager::shutdown() {
  std::vector<uint64_t> ids;
  ids.reserve(shard_writers_.size());
  for (const auto& [id, writer] : shard_writers_) ids.push_back(id);
  manager_log().info("Shutting down {} shard writers=[{}]", ids.size(), fmt::join(ids, ", "));
  // All writers leave the map before the first co_await, so the map is already empty whenever this
  // coroutine is suspended. Both vectors share one order, which lets index i pair an id with its
  // writer.
  std::vector<ShardWriter> writers;
  writers.reserve(ids.size());
  for (uint64_t id : ids) {
    auto node = shard_writers_.extract(id);
    writers.push_back(std::move(node.mapped()));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    manager_log().info("Shutting down shard writer={}", ids[i]);
    co_await std::move(writers[i]).shutdown();
  }
}

std::vector<ShardWriterStatus> ShardWriterManager::statuses() const {
  std::vector<ShardWriterStatus> out;
  out.reserve(shard_writers_.size());
  for (const auto& [id, writer] : shard_writers_) out.push_back(writer.status());
  // The map has no order of its own, so the sort makes the result stable between calls.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.shard_id < b.shard_id; });
  return out;
}

}  // namespace vorn::shard::writer
