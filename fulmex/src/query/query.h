// `Query` describes what to match; for a searcher or a schema it gives a
// `Weight`, which gives a `Scorer` per segment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/query/doc_set.h"
#include "fulmex/src/query/explanation.h"
#include "fulmex/src/query/segment_source.h"
#include "fulmex/src/schema/schema.h"
#include "fulmex/src/schema/term.h"

namespace fulmex::query {

// Scoring on: the searcher supplies the schema and the statistics, which
// come from `statistics` (usually the same searcher). Both borrowed for the
// weight-building call.
struct ScoringEnabled {
  const SearcherSource* searcher;
  const Bm25StatisticsProvider* statistics;
};
// Scoring off: a schema and, optionally, the searcher.
struct ScoringDisabled {
  const schema::Schema* schema;
  const SearcherSource* searcher = nullptr;
};
using ScoringMode = std::variant<ScoringEnabled, ScoringDisabled>;

inline ScoringMode scoring_enabled(const SearcherSource& searcher) {
  return ScoringEnabled{&searcher, &searcher};
}
inline ScoringMode scoring_disabled(const schema::Schema& schema, const SearcherSource* searcher = nullptr) {
  return ScoringDisabled{&schema, searcher};
}

// Per segment callbacks; the spans are valid only during the call.
using DocScoreCallback = std::function<void(DocId, Score)>;
using DocIdsCallback = std::function<void(std::span<const DocId>)>;
// Gets a document beating the threshold and gives the new threshold.
using PruningCallback = std::function<Score(DocId, Score)>;

// Immutable once built; usable from several threads at once.
class Weight {
 public:
  virtual ~Weight() = default;
  virtual Result<std::unique_ptr<Scorer>> scorer(const SegmentSource& reader, Score boost) const = 0;
  virtual Result<Explanation> explain(const SegmentSource& reader, DocId doc) const = 0;
  virtual Result<uint32_t> count(const SegmentSource& reader) const = 0;
  virtual Result<void> for_each(const SegmentSource& reader, const DocScoreCallback& callback) const = 0;
  virtual Result<void> for_each_no_score(const SegmentSource& reader, const DocIdsCallback& callback) const = 0;
  virtual Result<void> for_each_pruning(Score threshold, const SegmentSource& reader,
                                        const PruningCallback& callback) const = 0;
};

class Query {
 public:
  virtual ~Query() = default;
  virtual std::unique_ptr<Query> box_clone() const = 0;
  virtual std::string debug_string() const = 0;

  virtual Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const = 0;
  // Explains the score of one document of `searcher`. Precondition: the
  // address names an existing segment.
  virtual Result<Explanation> explain(const SearcherSource& searcher, DocAddress address) const = 0;
  // Matching live documents over all segments.
  virtual Result<uint64_t> count(const SearcherSource& searcher) const = 0;
  // Calls `visitor(term, needs_positions)` for every term of the query.
  virtual void query_terms(const std::function<void(const schema::Term&, bool)>& visitor) const = 0;
};

}  // namespace fulmex::query
