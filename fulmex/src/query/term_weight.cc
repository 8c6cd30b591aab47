#include "fulmex/src/query/term_weight.h"

#include <array>

#include <fmt/format.h>

namespace fulmex::query {

namespace {

// A walk that reached TERMINATED may have stopped at a damaged block rather
// than at the end of the term; what it collected is then not the answer.
Result<void> walk_end(TermScorer& scorer) {
  if (std::optional<common::IoError> e = scorer.postings().error()) return FulmexError(std::move(*e));
  return {};
}

}  // namespace

Result<TermScorer> TermWeight::specialized_scorer(const SegmentSource& reader, Score boost) const {
  const schema::Field field = term_.field();
  VORN_ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndex> index, reader.inverted_index(field));
  std::optional<fieldnorm::FieldNormReader> norms;
  if (scoring_enabled_) {
    VORN_ASSIGN_OR_RETURN(norms, reader.fieldnorm_reader(field));
  }
  // Without scoring (or stored norms) every document counts as one token
  // long, which keeps scores defined without reading the norms.
  fieldnorm::FieldNormReader fieldnorms =
      norms ? std::move(*norms) : fieldnorm::FieldNormReader::constant(reader.max_doc(), 1);
  Bm25Weight boosted = similarity_weight_.boost_by(boost);
  VORN_ASSIGN_OR_RETURN(std::optional<postings::SegmentPostings> postings,
                        lift_io(index->read_postings(term_, record_option_)));
  return TermScorer(postings ? std::move(*postings) : postings::SegmentPostings::empty(), std::move(fieldnorms),
                    std::move(boosted));
}

Result<std::unique_ptr<Scorer>> TermWeight::scorer(const SegmentSource& reader, Score boost) const {
  VORN_ASSIGN_OR_RETURN(TermScorer s, specialized_scorer(reader, boost));
  return std::unique_ptr<Scorer>(std::make_unique<TermScorer>(std::move(s)));
}

Result<Explanation> TermWeight::explain(const SegmentSource& reader, DocId doc) const {
  VORN_ASSIGN_OR_RETURN(TermScorer scorer, specialized_scorer(reader, 1.0f));
  if (scorer.doc() > doc || scorer.seek(doc) != doc) {
    VORN_RETURN_IF_ERROR(walk_end(scorer));
    return FulmexError::invalid_argument(fmt::format("Document #({}) does not match", doc));
  }
  Explanation e = scorer.explain();
  e.add_context("Term=" + term_.debug_string());
  return e;
}

Result<uint32_t> TermWeight::count(const SegmentSource& reader) const {
  if (const bitpacker::ReadOnlyBitSet* alive = reader.alive_bitset()) {
    VORN_ASSIGN_OR_RETURN(TermScorer scorer, specialized_scorer(reader, 1.0f));
    const uint32_t n = scorer.count(*alive);
    VORN_RETURN_IF_ERROR(walk_end(scorer));
    return n;
  }
  VORN_ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndex> index, reader.inverted_index(term_.field()));
  std::optional<termdict::TermInfo> info = index->get_term_info(term_.value_bytes());
  if (!info) return 0u;
  // The postings are not decoded here, so this is the one check left.
  if (info->doc_freq > reader.max_doc()) {
    return FulmexError(common::IoError(common::IoError::Kind::kInvalidData,
                                       fmt::format("the term's {} documents exceed the {} documents of the segment",
                                                   info->doc_freq, reader.max_doc())));
  }
  return info->doc_freq;
}

Result<void> TermWeight::for_each(const SegmentSource& reader, const DocScoreCallback& callback) const {
  VORN_ASSIGN_OR_RETURN(TermScorer scorer, specialized_scorer(reader, 1.0f));
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) callback(d, scorer.score());
  return walk_end(scorer);
}

Result<void> TermWeight::for_each_no_score(const SegmentSource& reader, const DocIdsCallback& callback) const {
  VORN_ASSIGN_OR_RETURN(TermScorer scorer, specialized_scorer(reader, 1.0f));
  std::array<DocId, COLLECT_BLOCK_BUFFER_LEN> buffer{};
  while (true) {
    const size_t n = scorer.fill_buffer(buffer);
    // The error is checked before the last call, so a damaged term never
    // ends with the callback's "this is all" short buffer.
    if (n < buffer.size()) VORN_RETURN_IF_ERROR(walk_end(scorer));
    callback(std::span<const DocId>(buffer.data(), n));
    if (n < buffer.size()) return {};
  }
}

Result<void> TermWeight::for_each_pruning(Score threshold, const SegmentSource& reader,
                                          const PruningCallback& callback) const {
  VORN_ASSIGN_OR_RETURN(TermScorer scorer, specialized_scorer(reader, 1.0f));
  postings::SegmentPostings& postings = scorer.postings();
  // A copy of the skip reader walks ahead over blocks that cannot beat the
  // threshold; the postings themselves only move (and decode) where a block
  // might. `in_sync` says the copy stands on the postings' decoded block.
  postings::SkipReader skip = postings.block_postings().skip_reader();
  bool in_sync = true;
  const auto block_max = [&]() -> Score {
    const postings::BlockDescription& b = skip.block();
    if (b.packed) return scorer.bm25_weight().score(b.block_max_fieldnorm_id, b.block_max_tf);
    // The last, partial block has no skip entry: exact once decoded.
    return in_sync ? scorer.current_block_max_score() : scorer.bm25_weight().max_score();
  };

  DocId doc = scorer.doc();
  while (true) {
    while (block_max() < threshold) {
      const DocId last = skip.last_doc_in_block();
      if (last == TERMINATED) return walk_end(scorer);
      doc = last + 1;
      skip.seek(doc);
      in_sync = false;
    }
    doc = scorer.seek(doc);
    if (doc == TERMINATED) return walk_end(scorer);
    skip = postings.block_postings().skip_reader();
    in_sync = true;
    const DocId block_last = skip.last_doc_in_block();
    while (true) {
      const Score score = scorer.score();
      if (score > threshold) threshold = callback(doc, score);
      if (doc == block_last) break;
      doc = scorer.advance();
      if (doc == TERMINATED) return walk_end(scorer);
    }
    doc = doc + 1;
    skip.seek(doc);
    in_sync = false;
  }
}

}  // namespace fulmex::query
