/*
 * Looks the term up in the dictionary and reads postings only on a hit, so an absent term is a
 * successful empty result, not an error.
 */
#include "fulmex/src/query/inverted_index.h"

namespace fulmex::query {

common::IoResult<std::optional<postings::SegmentPostings>> InvertedIndex::read_postings(
    const schema::Term& term, schema::IndexRecordOption option) const {
  std::optional<termdict::TermInfo> info = get_term_info(term.value_bytes());
  if (!info) return std::optional<postings::SegmentPostings>();
  VORN_ASSIGN_OR_RETURN(postings::SegmentPostings p, postings_.read_postings_from_terminfo(*info, option));
  return std::optional<postings::SegmentPostings>(std::move(p));
}

}  // namespace fulmex::query
