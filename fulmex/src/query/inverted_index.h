// `InvertedIndex`: what a term query reads of one field in one segment: the
// field's term dictionary and its postings and positions sections.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "fulmex/common/io_error.h"
#include "fulmex/src/postings/inverted_index_reader.h"
#include "fulmex/src/postings/segment_postings.h"
#include "fulmex/src/schema/term.h"
#include "fulmex/src/termdict/term_dictionary.h"

namespace fulmex::query {

// Immutable; cheap to copy (the bytes are shared); usable from any thread.
class InvertedIndex {
 public:
  InvertedIndex(termdict::TermDictionary terms, postings::InvertedIndexReader postings)
      : terms_(std::move(terms)), postings_(std::move(postings)) {}

  // The info of a term's value bytes (the term without its 5-byte header),
  // or none when the field lacks the term.
  std::optional<termdict::TermInfo> get_term_info(std::span<const uint8_t> value_bytes) const {
    return terms_.get(value_bytes);
  }
  // The postings of `term` read with `option` (downgraded to the field's
  // own), none when the term is absent; corrupt postings give kInvalidData.
  common::IoResult<std::optional<postings::SegmentPostings>> read_postings(
      const schema::Term& term, schema::IndexRecordOption option) const;

  uint64_t total_num_tokens() const { return postings_.total_num_tokens(); }
  schema::IndexRecordOption record_option() const { return postings_.record_option(); }
  const termdict::TermDictionary& terms() const { return terms_; }
  const postings::InvertedIndexReader& postings() const { return postings_; }

 private:
  termdict::TermDictionary terms_;
  postings::InvertedIndexReader postings_;
};

}  // namespace fulmex::query
