// The deleted-set file "deleted_set" of a delta fragment: the handles whose
// rows it removes from earlier fragments, as a one-column Parquet file
// (docs/formats/deleted-set.md). Handles are ordered as unsigned bytes from
// the left, a proper prefix first; every list here is ascending and free of
// duplicates.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorn::shard::utils::deleted_set {

// A deleted set in memory: ascending, duplicate-free handles.
using DeletedSet = std::vector<std::string>;

// The file name inside a fragment's folder.
inline constexpr std::string_view kFileName = "deleted_set";

// All handles of one file together must stay below 2^31 bytes (the Arrow
// Binary column's 32-bit offsets).
inline constexpr uint64_t kMaxTotalHandleBytes = 2'147'483'647;

// Writes `handles` to `path`, creating or truncating it; success means the
// complete file is in place (it is not synced). The views are borrowed for
// the call. Requires ascending, duplicate-free handles (not verified). A
// list beyond kMaxTotalHandleBytes fails before the file is touched; a
// failure after that leaves what was written.
base::Status write_deleted_set(const std::string& path, std::span<const std::string_view> handles);

// Merges `sets` (each ascending) into `folder`/deleted_set, dropping
// duplicates; the file is written even when the result is empty. The lists
// are released whatever the outcome. Errors are those of write_deleted_set.
base::Status merge_deleted_sets(const std::string& folder, std::vector<DeletedSet> sets);

// Reads the file at `path`: absent when it does not exist or holds no
// handle, else its handles in file order. Files of other writers are read as
// long as their one column "handle" is binary (dictionary pages, v2 pages and
// OPTIONAL columns included). Every failure names the path and keeps its
// cause beneath.
base::Result<std::optional<DeletedSet>> read_deleted_set(const std::string& path);

}  // namespace vorn::shard::utils::deleted_set
