// `ShardWriterManager`: every shard writer of the worker node, by shard id.
// Created once at process start: it empties the node's local data folder
// (fragments a previous run left unuploaded are discarded by design) and
// builds the node's one S3 client, which every shard writer shares.
//
// It has no lock of its own: the worker node service keeps it behind one
// async read-write lock and calls add_shard, remove_shard, take_shard and
// shutdown in write mode, each for its whole run (remove_shard's includes the
// writer's shutdown; take_shard lets the caller wait for it after releasing
// the lock).
// The read-only calls (statuses, contains) may run under the read lock.
//
// Before the recursive delete the data folder is checked: an empty path,
// the root folder (after lexical normalisation), a path whose last part is a
// symbolic link and an existing path that is not a folder are refused with
// an error naming the path, and nothing is removed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/result.h"
#include "vorn_common/s3/client.h"
#include "vorn_shard/config/worker_node_config.h"
#include "vorn_shard/utils/frag_id/frag_path_generator.h"
#include "vorn_shard/utils/meta_client/meta_client.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_shard/utils/shard_meta.h"
#include "vorn_shard/writer/shard_writer.h"

namespace vorn::shard::writer {

inline constexpr std::string_view kShardWriterManagerTarget = "vorn_shard::writer::shard_writer_manager";

// Empties `path` for a fresh start: refuses the unsafe cases above, removes
// an existing folder with everything beneath it ("Failed to remove {:?}"
// over the system's error), logs how many entries went, then creates the
// folder with its parents, 0o777 before the umask ("Create {:?}" over the
// system's error). Paths are quoted in their debug form.
base::Status reset_data_folder(const std::string& path);

// The add_shard line: "{tracing id} add_shard, range=[{start hex}, {end hex}), last_cdc_file={}".
std::string add_shard_line(const utils::ShardMeta& meta);

class ShardWriterManager {
 public:
  // Checks the `frag_writer` section (a zero `index_flush_interval` or
  // `index_flush_size_limit` would cut one fragment, and start one index
  // writer, per row), resets the local data folder and builds the S3
  // client. The other sections are dropped.
  static base::Result<ShardWriterManager> create(config::WorkerNodeConfig config, ShardRuntime rt);

  ShardWriterManager(ShardWriterManager&&) noexcept = default;
  ShardWriterManager& operator=(ShardWriterManager&&) noexcept = default;
  ShardWriterManager(const ShardWriterManager&) = delete;
  ShardWriterManager& operator=(const ShardWriterManager&) = delete;

  // "Shard already exists, shard_id={}" for a shard id present (its writer
  // untouched); else builds the writer (its error unchanged, nothing
  // inserted), inserts it and logs the add line. Exclusive access.
  template <utils::MetaClient MC>
  boost::asio::awaitable<base::Status> add_shard(MC meta_client, const utils::ShardMeta& shard_meta,
                                                 const utils::schema::IndexMeta& index_meta,
                                                 std::shared_ptr<const utils::frag_id::FragPathGenerator> paths,
                                                 bool oneshot, MetaReresolve<MC> reresolve = {}) {
    if (shard_writers_.contains(shard_meta.shard_id)) {
      co_return base::Error(base::ErrorKind::kInvalidInput,
                            fmt::format("Shard already exists, shard_id={}", shard_meta.shard_id));
    }
    base::Result<ShardWriter> writer =
        co_await ShardWriter::create(rt_, std::move(meta_client), frag_writer_config_, shard_meta, index_meta,
                                     s3_client_, std::move(paths), oneshot, std::move(reresolve));
    if (!writer.ok()) co_return std::move(writer).error();
    shard_writers_.emplace(shard_meta.shard_id, std::move(*writer));
    base::log::target(kShardWriterManagerTarget).info("{}", add_shard_line(shard_meta));
    co_return base::ok_status();
  }

  // Takes the writer out of the map, then shuts it down ("remove_shard not
  // found, shard_id={}" when there is none). Exclusive access.
  boost::asio::awaitable<void> remove_shard(uint64_t shard_id);

  // Takes the writer out of the map with remove_shard's lines and hands it
  // over still running, so the caller can release its locks before it waits
  // for the shutdown. Empty when no writer is kept. Exclusive access.
  std::optional<ShardWriter> take_shard(uint64_t shard_id);

  // Shuts every writer down, one after another; the map is empty after.
  // Exclusive access.
  boost::asio::awaitable<void> shutdown();

  // Every shard's state, in shard id order.
  std::vector<ShardWriterStatus> statuses() const;
  bool contains(uint64_t shard_id) const { return shard_writers_.contains(shard_id); }
  size_t size() const { return shard_writers_.size(); }

  const config::FragWriterConfig& frag_writer_config() const { return frag_writer_config_; }
  const std::shared_ptr<const common::s3::S3Client>& s3_client() const { return s3_client_; }

 private:
  ShardWriterManager(config::FragWriterConfig config, std::shared_ptr<const common::s3::S3Client> s3,
                     ShardRuntime rt)
      : frag_writer_config_(std::move(config)), s3_client_(std::move(s3)), rt_(std::move(rt)) {}

  config::FragWriterConfig frag_writer_config_;
  std::shared_ptr<const common::s3::S3Client> s3_client_;
  std::unordered_map<uint64_t, ShardWriter> shard_writers_;
  ShardRuntime rt_;
};

}  // namespace vorn::shard::writer
