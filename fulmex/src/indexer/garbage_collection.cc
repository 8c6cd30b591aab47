#include "fulmex/src/indexer/garbage_collection.h"

#include "base/log.h"

namespace fulmex::indexer {

std::set<std::filesystem::path> living_files(const index::Index& index) {
  std::set<std::filesystem::path> files;
  files.insert(std::filesystem::path(index::kMetaFilepath));
  for (const auto& meta : index.segment_registry().all()) {
    for (const auto& name : meta.list_files()) files.insert(std::filesystem::path(name));
  }
  return files;
}

Result<directory::GarbageCollectionResult> garbage_collect_files(const index::Index& index) {
  static spdlog::logger& log = vorn::base::log::target("fulmex::indexer::segment_updater");
  log.info("Running garbage collection");
  // The copy shares the managed set and the registry; the callback runs
  // under the directory's locks, so the living set is taken as late as it
  // can be.
  const index::Index copy = index;
  return copy.directory().remove_stale_files([&copy] { return living_files(copy); });
}

}  // namespace fulmex::indexer
