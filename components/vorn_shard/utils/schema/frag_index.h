// A fragment's local index folder and the opening of its engine writer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/indexer/index_writer/index_writer.h"

namespace vorn::shard::utils::schema {

// frag_path + "/index"; joins text only, never looks at the file system.
std::string frag_index_path(std::string_view frag_path);
// frag_path + "/index/meta.json"; text only.
std::string frag_index_meta_path(std::string_view frag_path);

// Opens the one writer of `index` with `num_threads` indexing threads sharing
// `overall_memory_budget` evenly, never merging on its own. 0 threads is
// refused before the writer lock is touched; every later refusal (lock held,
// budget per thread outside the engine's range) comes under the context
// "create_index_writer failed. frag_path={}" and leaves the lock free.
// `frag_path` only names the fragment in that text. The caller owns the
// writer; dropping it stops its threads and loses what was not committed.
base::Result<std::unique_ptr<fulmex::indexer::index_writer::IndexWriter>> create_index_writer(
    fulmex::index::Index index, size_t num_threads, uint64_t overall_memory_budget,
    std::string_view frag_path);

}  // namespace vorn::shard::utils::schema
