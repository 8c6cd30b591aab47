// The local, read-only view of one downloaded fragment: its folder, its
// handle bounds, whether it has a deleted set, and an optional hold on its
// fragment-cache entry. Made right after the download; nothing is read from
// the disk until the index or the deleted set is asked for.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "fulmex/src/index/index.h"
#include "vorn_grpc/generated/vorn.pb.h"
#include "vorn_shard/reader/frag_data_cache.h"
#include "vorn_shard/utils/deleted_set/deleted_set.h"
#include "vorn_shard/utils/handle.h"

namespace vorn::shard::reader {

// Owns all its members; moved, never copied.
struct FragReaderMeta {
  std::string local_path;
  utils::handle::Handle min_handle;
  utils::handle::Handle max_handle;
  std::shared_ptr<FragCacheHandle> cache_handle;  // always empty: nothing fills the cache
  bool has_deleted_set = false;

  FragReaderMeta() = default;
  FragReaderMeta(FragReaderMeta&&) noexcept = default;
  FragReaderMeta& operator=(FragReaderMeta&&) noexcept = default;
  FragReaderMeta(const FragReaderMeta&) = delete;
  FragReaderMeta& operator=(const FragReaderMeta&) = delete;

  // The view of `meta` downloaded into `local_path`; fails with "Fragment
  // property is required, meta={}" (the FragMeta's log form) when it has no
  // FragProperty. The folder is not looked at.
  static base::Result<FragReaderMeta> from_local_path(const ::vorn::FragMeta& meta, std::string local_path);

  // Opens a new Index on `local_path`/index each call; fails with "Failed to
  // open index at {}" over the engine's error.
  base::Result<fulmex::index::Index> load_index() const;

  // Absent when the fragment has no deleted set (the disk is then not
  // touched), else what read_deleted_set gives for `local_path`/deleted_set.
  base::Result<std::optional<utils::deleted_set::DeletedSet>> load_deleted_set() const;
};

}  // namespace vorn::shard::reader
