// `TermWeight`: a term query prepared for running over segments.
#pragma once

#include <memory>

#include "fulmex/src/query/bm25.h"
#include "fulmex/src/query/query.h"
#include "fulmex/src/query/term_scorer.h"
#include "fulmex/src/schema/options.h"
#include "fulmex/src/schema/term.h"

namespace fulmex::query {

// Immutable; one weight serves any number of segments and threads.
class TermWeight final : public Weight {
 public:
  TermWeight(schema::Term term, schema::IndexRecordOption record_option, Bm25Weight similarity_weight,
             bool scoring_enabled)
      : term_(std::move(term)),
        record_option_(record_option),
        similarity_weight_(std::move(similarity_weight)),
        scoring_enabled_(scoring_enabled) {}

  // The scorer of the term in `reader`'s segment, its BM25 weight
  // multiplied by `boost`; a segment without the term gives a scorer on
  // TERMINATED. Segment errors pass through; postings errors are IoError.
  // Every walk below that meets a block naming a document at or past the
  // segment's max_doc fails with that IoError (kInvalidData) instead of
  // ending as if the term ended there.
  Result<TermScorer> specialized_scorer(const SegmentSource& reader, Score boost) const;

  Result<std::unique_ptr<Scorer>> scorer(const SegmentSource& reader, Score boost) const override;
  // Fails with InvalidArgument "Document #(<doc>) does not match" when the
  // document lacks the term.
  Result<Explanation> explain(const SegmentSource& reader, DocId doc) const override;
  // Live documents holding the term; without deletes the dictionary's
  // document frequency, read without decoding postings.
  Result<uint32_t> count(const SegmentSource& reader) const override;
  // Every document of the term with its score, deleted ones included.
  Result<void> for_each(const SegmentSource& reader, const DocScoreCallback& callback) const override;
  // The term's documents in buffers of 64; the last call always has fewer
  // (possibly none), so the callback runs at least once.
  Result<void> for_each_no_score(const SegmentSource& reader, const DocIdsCallback& callback) const override;
  // Only documents scoring strictly above the running threshold, which each
  // callback call replaces; blocks whose maximum is strictly below it are
  // passed over without decoding.
  Result<void> for_each_pruning(Score threshold, const SegmentSource& reader,
                                const PruningCallback& callback) const override;

  const schema::Term& term() const { return term_; }
  schema::IndexRecordOption record_option() const { return record_option_; }
  const Bm25Weight& similarity_weight() const { return similarity_weight_; }
  bool scoring_enabled() const { return scoring_enabled_; }

 private:
  schema::Term term_;
  schema::IndexRecordOption record_option_;
  Bm25Weight similarity_weight_;
  bool scoring_enabled_;
};

}  // namespace fulmex::query
