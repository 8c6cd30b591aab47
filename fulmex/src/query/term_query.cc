/*
 * Turns a term and a scoring mode into a TermWeight, then runs that weight on one document or over
 * all segments of a searcher. specialized_weight() is the step shared by weight(), explain() and
 * count(), so all three reject an unindexed field before any segment is read.
 */
#include "fulmex/src/query/term_query.h"

#include <fmt/format.h>

#include "fulmex/src/error/debug_text.h"

namespace fulmex::query {

Result<TermWeight> TermQuery::specialized_weight(const ScoringMode& mode) const {
  const auto* enabled = std::get_if<ScoringEnabled>(&mode);
  const schema::Schema& schema =
      enabled ? enabled->searcher->schema() : *std::get<ScoringDisabled>(mode).schema;
  const schema::FieldEntry& entry = schema.get_field_entry(term_.field());
  if (!entry.is_indexed()) {
    return FulmexError::schema_error(fmt::format("Field {} is not indexed.", debug_quoted(entry.name())));
  }
  if (enabled) {
    const schema::Term terms[] = {term_};
    VORN_ASSIGN_OR_RETURN(Bm25Weight bm25, Bm25Weight::for_terms(*enabled->statistics, terms));
    return TermWeight(term_, record_option_, std::move(bm25), true);
  }
  // The query's own record option is dropped here: without scores only doc ids matter, so
  // frequencies are not asked for.
  return TermWeight(term_, schema::IndexRecordOption::kBasic,
                    Bm25Weight::from_idf(Explanation("<no score>", 1.0f), 1.0f), false);
}

Result<std::unique_ptr<Weight>> TermQuery::weight(const ScoringMode& mode) const {
  VORN_ASSIGN_OR_RETURN(TermWeight w, specialized_weight(mode));
  return std::unique_ptr<Weight>(std::make_unique<TermWeight>(std::move(w)));
}

Result<Explanation> TermQuery::explain(const SearcherSource& searcher, DocAddress address) const {
  VORN_ASSIGN_OR_RETURN(TermWeight w, specialized_weight(scoring_enabled(searcher)));
  return w.explain(searcher.segment_reader(address.segment_ord), address.doc_id);
}

// Counting runs with scoring off and so needs no statistics. Each segment gives a 32-bit count,
// and the sum is kept in 64 bits because it may outgrow that range.
Result<uint64_t> TermQuery::count(const SearcherSource& searcher) const {
  VORN_ASSIGN_OR_RETURN(TermWeight w, specialized_weight(scoring_disabled(searcher.schema(), &searcher)));
  uint64_t total = 0;
  for (size_t i = 0; i < searcher.num_segments(); ++i) {
    VORN_ASSIGN_OR_RETURN(uint32_t n, w.count(searcher.segment_reader(i)));
    total += n;
  }
  return total;
}

}  // namespace fulmex::query
