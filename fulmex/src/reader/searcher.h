// `Searcher`: a fixed, consistent view of the segments meta.json listed when
// it was made: one open segment reader and one document-store reader per
// segment, the corpus statistics of scoring, and its generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/query/segment_source.h"
#include "fulmex/src/search/searcher_generation.h"
#include "fulmex/src/search/warming.h"
#include "fulmex/src/reader/segment_reader.h"
#include "fulmex/src/schema/schema.h"
#include "fulmex/src/schema/term.h"
#include "fulmex/src/store/store_reader.h"

namespace fulmex::reader {

// One searcher's content; never changes after it is built.
struct SearcherInner {
  schema::Schema schema;
  index::Index index;  // the searcher's own copy
  std::vector<SegmentReader> segment_readers;  // meta.json order
  std::vector<store::StoreReader> store_readers;  // one per segment reader
  // Registered in the reader's inventory for as long as this searcher lives.
  std::shared_ptr<const search::SearcherGeneration> generation;
};

// A shared handle: copies see the same segments, and every file stays open
// until the last copy is gone. Usable from any number of threads.
class Searcher final : public search::WarmableSearcher {
 public:
  // `inner` must not be null.
  explicit Searcher(std::shared_ptr<const SearcherInner> inner) : inner_(std::move(inner)) {}

  const schema::Schema& schema() const override { return inner_->schema; }
  const index::Index& index() const { return inner_->index; }
  const std::vector<SegmentReader>& segment_readers() const { return inner_->segment_readers; }
  // Precondition: ordinal < num_segments(). Valid while this searcher lives.
  const SegmentReader& segment_reader(size_t ordinal) const override {
    return inner_->segment_readers[ordinal];
  }
  size_t num_segments() const override { return inner_->segment_readers.size(); }
  const std::vector<store::StoreReader>& store_readers() const { return inner_->store_readers; }
  const search::SearcherGeneration& generation() const override { return *inner_->generation; }

  // Documents holding `term`, summed over the segments from their term
  // dictionaries, deleted documents included. Segment errors pass through;
  // an unreadable term info is IoError.
  Result<uint64_t> doc_freq(const schema::Term& term) const override;
  // max_doc summed over the segments (deleted documents included).
  Result<uint64_t> total_num_docs() const override;
  // The field's token totals summed over the segments.
  Result<uint64_t> total_num_tokens(schema::Field field) const override;

  // True when both handles share one searcher.
  bool same_as(const Searcher& other) const { return inner_ == other.inner_; }

 private:
  std::shared_ptr<const SearcherInner> inner_;
};

}  // namespace fulmex::reader
