// `TermScorer`: the documents of one term in one segment, scored by BM25.
#pragma once

#include <cstdint>
#include <span>

#include "fulmex/src/fieldnorm/fieldnorm_reader.h"
#include "fulmex/src/postings/segment_postings.h"
#include "fulmex/src/query/bm25.h"
#include "fulmex/src/query/doc_set.h"
#include "fulmex/src/query/explanation.h"

namespace fulmex::query {

// Made for one segment and one call; used up by it. Owns its postings.
class TermScorer final : public Scorer {
 public:
  TermScorer(postings::SegmentPostings postings, fieldnorm::FieldNormReader fieldnorms, Bm25Weight weight)
      : postings_(std::move(postings)), fieldnorms_(std::move(fieldnorms)), weight_(std::move(weight)) {}

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  size_t fill_buffer(std::span<DocId, COLLECT_BLOCK_BUFFER_LEN> buffer) override;
  DocId doc() const override { return postings_.doc(); }
  // The term's document frequency.
  uint32_t size_hint() const override { return postings_.doc_freq(); }
  Score score() override { return weight_.score(fieldnorm_id(), term_freq()); }

  uint32_t term_freq() const { return postings_.term_freq(); }
  // The current document's fieldnorm id.
  uint8_t fieldnorm_id() const { return fieldnorms_.fieldnorm_id(doc()); }
  // The tree of the current document's score. Precondition: not exhausted.
  Explanation explain() const { return weight_.explain(fieldnorm_id(), term_freq()); }

  // An upper bound of the scores in the block the postings stand on (and
  // have decoded): the skip entry's maximum for a full block, the exact
  // maximum over the documents of the last, partial block.
  Score current_block_max_score();

  postings::SegmentPostings& postings() { return postings_; }
  const fieldnorm::FieldNormReader& fieldnorm_reader() const { return fieldnorms_; }
  const Bm25Weight& bm25_weight() const { return weight_; }

 private:
  postings::SegmentPostings postings_;
  fieldnorm::FieldNormReader fieldnorms_;
  Bm25Weight weight_;
};

}  // namespace fulmex::query
