#include "fulmex/src/query/term_scorer.h"

#include <algorithm>

namespace fulmex::query {

size_t TermScorer::fill_buffer(std::span<DocId, COLLECT_BLOCK_BUFFER_LEN> buffer) {
  // Same contract as DocSet::fill_buffer, without its virtual calls: the
  // delete path runs through here for every document of a term.
  DocId d = postings_.doc();
  if (d == TERMINATED) return 0;
  for (size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] = d;
    d = postings_.advance();
    if (d == TERMINATED) return i + 1;
  }
  return buffer.size();
}

Score TermScorer::current_block_max_score() {
  const postings::BlockSegmentPostings& blocks = postings_.block_postings();
  const postings::BlockDescription& b = blocks.skip_reader().block();
  if (b.packed) return weight_.score(b.block_max_fieldnorm_id, b.block_max_tf);
  const auto& docs = blocks.full_doc_buffer();
  const auto& freqs = blocks.full_freq_buffer();
  Score best = 0.0f;
  for (size_t i = 0; i < docs.size() && docs[i] != TERMINATED; ++i) {
    best = std::max(best, weight_.score(fieldnorms_.fieldnorm_id(docs[i]), freqs[i]));
  }
  return best;
}

}  // namespace fulmex::query
