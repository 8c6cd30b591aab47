// `IndexReader`: the read side of an index. It keeps one current `Searcher`
// and, with the OnCommit policy, replaces it whenever meta.json changes on
// disk, so commits become visible to new searches without any call from the
// writer. Searchers already handed out keep their view.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/shared_slot.h"

#include "fulmex/src/directory/watch.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/reader/searcher.h"
#include "fulmex/src/search/searcher_generation.h"
#include "fulmex/src/search/warming.h"

namespace fulmex::reader {

using index::ReloadPolicy;

// The state a reader shares with its reload callback.
class InnerIndexReader {
 public:
  InnerIndexReader(index::Index index, size_t store_cache_blocks, search::WarmingState warming,
                   std::shared_ptr<std::atomic<uint64_t>> generation_counter, std::shared_ptr<search::GenerationInventory> inventory,
                   std::shared_ptr<const SearcherInner> first_searcher)
      : index_(std::move(index)),
        store_cache_blocks_(store_cache_blocks),
        warming_(std::move(warming)),
        generation_counter_(std::move(generation_counter)),
        inventory_(std::move(inventory)),
        searcher_(std::move(first_searcher)) {}

  // Builds a searcher over what meta.json lists now, without publishing it.
  // meta.json is read and every segment opened under the directory's meta
  // lock, so garbage collection cannot delete their files in between. A
  // generation id is taken after the lock is released: a failure before
  // (lock: LockFailure; meta.json; a segment) uses none, a failure after
  // (a document store: IoError; warming) leaves a gap.
  static Result<std::shared_ptr<const SearcherInner>> create_searcher(
      const index::Index& index, size_t store_cache_blocks, search::WarmingState& warming,
      std::atomic<uint64_t>& generation_counter, search::GenerationInventory& inventory);

  // The current searcher: one copy of the slot's handle, never waiting for a
  // reload to build its searcher.
  Searcher searcher() const { return Searcher(searcher_.load()); }
  // Builds a new searcher and publishes it; on failure the current one stays
  // and the error is returned.
  Result<void> reload();

  const search::GenerationInventory& generation_inventory() const { return *inventory_; }

 private:
  index::Index index_;
  size_t store_cache_blocks_;
  search::WarmingState warming_;
  std::shared_ptr<std::atomic<uint64_t>> generation_counter_;
  std::shared_ptr<search::GenerationInventory> inventory_;
  // Loads never wait for a reload to build its searcher; the previous one
  // is released by whichever holder lets go of it last.
  vorn::base::SharedSlot<const SearcherInner> searcher_;
};

// Move-only: it owns the reload callback's registration, which ends when the
// reader is destroyed (a reload in progress finishes on its own).
class IndexReader {
 public:
  IndexReader(std::shared_ptr<InnerIndexReader> inner, std::optional<directory::WatchSubscription> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  IndexReader(IndexReader&&) noexcept = default;
  IndexReader& operator=(IndexReader&&) noexcept = default;
  IndexReader(const IndexReader&) = delete;
  IndexReader& operator=(const IndexReader&) = delete;

  // The current searcher; never fails and never waits for a reload. Callable
  // from any thread.
  Searcher searcher() const { return inner_->searcher(); }
  // Reloads now, whatever the policy; the error of a failed attempt is
  // returned and the current searcher stays.
  Result<void> reload() const { return inner_->reload(); }
  // The registry of the generations still held by some searcher.
  const search::GenerationInventory& generation_inventory() const { return inner_->generation_inventory(); }

 private:
  std::shared_ptr<InnerIndexReader> inner_;
  std::optional<directory::WatchSubscription> watch_;
};

// Describes one reader; used up by try_into.
class IndexReaderBuilder {
 public:
  // With the settings `index.reader_settings()` chooses.
  explicit IndexReaderBuilder(index::Index index) : IndexReaderBuilder(index, index.reader_settings()) {}
  IndexReaderBuilder(index::Index index, index::ReaderSettings settings)
      : index_(std::move(index)), settings_(settings) {}

  IndexReaderBuilder& reload_policy(ReloadPolicy policy) {
    settings_.reload_policy = policy;
    return *this;
  }
  IndexReaderBuilder& warmers(std::vector<std::weak_ptr<search::Warmer>> warmers) {
    warmers_ = std::move(warmers);
    return *this;
  }
  IndexReaderBuilder& num_warming_threads(size_t n) {
    settings_.num_warming_threads = n;
    return *this;
  }
  IndexReaderBuilder& doc_store_cache_num_blocks(size_t n) {
    settings_.doc_store_cache_num_blocks = n;
    return *this;
  }

  // Builds the first searcher on the calling thread, then (OnCommit)
  // registers the reload callback with the index directory's watcher. Any
  // failure leaves nothing behind: no callback, no reader. Uses the builder
  // up: its warmers are moved into the reader.
  Result<IndexReader> try_into();

 private:
  index::Index index_;
  index::ReaderSettings settings_;
  std::vector<std::weak_ptr<search::Warmer>> warmers_;
};

// A reader of `index` with the fixed settings every reader of this system
// uses: reload on commit, no warmers, 100 cached document-store blocks.
inline Result<IndexReader> open_index_reader(const index::Index& index) {
  return IndexReaderBuilder(index).try_into();
}

}  // namespace fulmex::reader
