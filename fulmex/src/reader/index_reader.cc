/*
 * Builds searchers over the index's current segments and publishes them in state shared with the
 * reload callback. Both try_into() and reload() go through create_searcher(), which opens the
 * segments, records a generation, opens the document stores and runs warming. With a policy other
 * than manual, a directory watch then calls reload() when a change is reported. The first build
 * and later reloads use the same counter, inventory and warming state, so generation ids keep
 * rising.
 */
#include "fulmex/src/reader/index_reader.h"

#include <exception>

#include "base/log.h"
#include "fulmex/src/directory/lock.h"

namespace fulmex::reader {
namespace {

constexpr std::string_view kLogTarget = "fulmex::reader";

// Opens every segment of the current meta.json under the meta lock.
Result<std::vector<SegmentReader>> open_segments_locked(const index::Index& index) {
  // Held by this local until the function returns, so it covers both reading the segment list and
  // opening the last segment.
  auto lock = index.directory().acquire_lock(directory::directory_lock::META_LOCK);
  if (!lock.ok()) return FulmexError::lock_failure(std::move(lock).error(), std::nullopt);
  VORN_ASSIGN_OR_RETURN(std::vector<index::Segment> segments, index.searchable_segments());
  std::vector<SegmentReader> readers;
  readers.reserve(segments.size());
  for (const index::Segment& segment : segments) {
    VORN_ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open(segment));
    readers.push_back(std::move(reader));
  }
  return readers;
}

}  // namespace

Result<std::shared_ptr<const SearcherInner>> InnerIndexReader::create_searcher(
    const index::Index& index, size_t store_cache_blocks, search::WarmingState& warming,
    std::atomic<uint64_t>& generation_counter, search::GenerationInventory& inventory) {
  VORN_ASSIGN_OR_RETURN(std::vector<SegmentReader> readers, open_segments_locked(index));

  const uint64_t generation_id = generation_counter.fetch_add(1, std::memory_order_relaxed);
  search::SearcherGeneration generation{{}, generation_id};
  // The delete opstamp is recorded beside the segment id, so the same segment with newer deletes
  // is a different entry.
  for (const SegmentReader& r : readers) generation.segments.emplace(r.segment_id(), r.delete_opstamp());
  std::shared_ptr<const search::SearcherGeneration> tracked = inventory.track(std::move(generation));

  std::vector<store::StoreReader> stores;
  stores.reserve(readers.size());
  // Goes in the order of `readers`, so stores[i] belongs to readers[i]. It has to run before
  // `readers` is moved below.
  for (const SegmentReader& r : readers) {
    VORN_ASSIGN_OR_RETURN(store::StoreReader store, lift_io(store::StoreReader::open(r.store_file(), store_cache_blocks)));
    stores.push_back(std::move(store));
  }

  auto inner = std::make_shared<const SearcherInner>(
      SearcherInner{index.schema(), index, std::move(readers), std::move(stores), std::move(tracked)});
  // Warming runs before the searcher is returned, so callers never publish one whose warming
  // failed.
  VORN_RETURN_IF_ERROR(warming.warm_new_searcher_generation(Searcher(inner)));
  return inner;
}

Result<void> InnerIndexReader::reload() {
  VORN_ASSIGN_OR_RETURN(std::shared_ptr<const SearcherInner> next,
                        create_searcher(index_, store_cache_blocks_, warming_, *generation_counter_, *inventory_));
  // The old searcher is released by whichever holder lets go of it last;
  // loads in progress hold their own reference.
  searcher_.store(std::move(next));
  return {};
}

Result<IndexReader> IndexReaderBuilder::try_into() {
  auto inventory = std::make_shared<search::GenerationInventory>();
  // Gets its own reference to the inventory, which the reader state shares too. The first build
  // below uses this same object before it is moved into that state.
  search::WarmingState warming(settings_.num_warming_threads, std::move(warmers_), inventory);
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  VORN_ASSIGN_OR_RETURN(std::shared_ptr<const SearcherInner> first,
                        InnerIndexReader::create_searcher(index_, settings_.doc_store_cache_num_blocks, warming,
                                                          *counter, *inventory));
  auto inner = std::make_shared<InnerIndexReader>(index_, settings_.doc_store_cache_num_blocks, std::move(warming),
                                                  std::move(counter), std::move(inventory), std::move(first));
  if (settings_.reload_policy == ReloadPolicy::kManual) return IndexReader(std::move(inner), std::nullopt);

  // The callback runs on the watcher's thread: nothing may escape it.
  directory::WatchCallback callback([inner] {
    // The callback holds its own reference to the inner state, so a running reload stays valid
    // even if the IndexReader is destroyed meanwhile.
    try {
      Result<void> reloaded = inner->reload();
      // A failed reload is only logged; the current searcher stays in use and the next detected
      // change tries again.
      if (!reloaded.ok()) {
        vorn::base::log::target(kLogTarget).error("Error while loading searcher after commit was detected. {}",
                                                  reloaded.error().debug_string());
      }
    } catch (const std::exception& e) {
      vorn::base::log::target(kLogTarget).error("Error while loading searcher after commit was detected. {}",
                                                e.what());
    } catch (...) {
      vorn::base::log::target(kLogTarget).error(
          "Error while loading searcher after commit was detected. unknown exception");
    }
  });
  VORN_ASSIGN_OR_RETURN(directory::WatchSubscription subscription, index_.directory().watch(std::move(callback)));
  return IndexReader(std::move(inner), std::move(subscription));
}

}  // namespace fulmex::reader
