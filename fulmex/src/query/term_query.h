// `TermQuery`: matches the documents that hold one term.
#pragma once

#include <memory>
#include <string>

#include "fulmex/src/query/query.h"
#include "fulmex/src/query/term_weight.h"
#include "fulmex/src/schema/options.h"
#include "fulmex/src/schema/term.h"

namespace fulmex::query {

class TermQuery final : public Query {
 public:
  // `record_option` is what the postings are read with when scoring.
  TermQuery(schema::Term term, schema::IndexRecordOption record_option)
      : term_(std::move(term)), record_option_(record_option) {}

  // The weight for `mode`. Precondition: the term's field belongs to the
  // mode's schema. A field that is not indexed fails with SchemaError
  // "Field \"<name>\" is not indexed."; statistics errors pass through.
  // Scoring disabled gives a weight reading doc ids only, with a fixed idf
  // of 1 ("<no score>") and an average field length of 1.
  Result<TermWeight> specialized_weight(const ScoringMode& mode) const;

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermQuery>(*this); }
  // "TermQuery(<term debug form>)".
  std::string debug_string() const override { return "TermQuery(" + term_.debug_string() + ")"; }
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  Result<Explanation> explain(const SearcherSource& searcher, DocAddress address) const override;
  Result<uint64_t> count(const SearcherSource& searcher) const override;
  void query_terms(const std::function<void(const schema::Term&, bool)>& visitor) const override {
    visitor(term_, false);
  }

  const schema::Term& term() const { return term_; }
  schema::IndexRecordOption record_option() const { return record_option_; }

 private:
  schema::Term term_;
  schema::IndexRecordOption record_option_;
};

}  // namespace fulmex::query
