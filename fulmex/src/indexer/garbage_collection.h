// Deleting the files no live segment needs. Which segments are live is the
// index's registry of segment metas: the committed and uncommitted
// registers, running merges (their sources and the segment they write) and
// tasks in flight all hold their metas there.
#pragma once

#include <filesystem>
#include <set>

#include "fulmex/src/directory/managed_directory.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/index/index.h"

namespace fulmex::indexer {

// "meta.json" and every file of every segment meta live in `index`'s
// registry at the moment of the call.
std::set<std::filesystem::path> living_files(const index::Index& index);

// Removes every managed file outside `living_files`, which the directory
// computes under the meta lock (so searcher creation never overlaps it).
// Files already missing count as deleted; a file that cannot be removed is
// listed as failed and stays managed.
Result<directory::GarbageCollectionResult> garbage_collect_files(const index::Index& index);

}  // namespace fulmex::indexer
