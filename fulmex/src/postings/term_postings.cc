/*
 * Resolves a term in two steps, value bytes to ordinal and ordinal to term info, then has the
 * reader open its postings with the requested option. A term the dictionary lacks is a normal
 * result, an empty optional, not an error.
 */
#include "fulmex/src/postings/term_postings.h"

namespace fulmex::postings {

common::IoResult<std::optional<SegmentPostings>> read_postings(const InvertedIndexReader& reader,
                                                               const termdict::TermDictionary& dictionary,
                                                               const schema::Term& term,
                                                               IndexRecordOption requested) {
  const std::optional<termdict::TermOrdinal> ord = dictionary.term_ord(term.value_bytes());
  if (!ord) return std::optional<SegmentPostings>();
  const std::optional<TermInfo> info = dictionary.term_info_from_ord(*ord);
  // The ordinal came from this same dictionary, so a missing info is reported as invalid data.
  if (!info) {
    return common::IoError(common::IoError::Kind::kInvalidData,
                           "the term dictionary gives an ordinal without a term info");
  }
  VORN_ASSIGN_OR_RETURN(SegmentPostings postings, reader.read_postings_from_terminfo(*info, requested));
  return std::optional<SegmentPostings>(std::move(postings));
}

}  // namespace fulmex::postings
