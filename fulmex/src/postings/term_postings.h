// Opening a term's postings through its field's term dictionary.
#pragma once

#include <optional>

#include "fulmex/common/io_error.h"
#include "fulmex/src/postings/inverted_index_reader.h"
#include "fulmex/src/postings/segment_postings.h"
#include "fulmex/src/schema/term.h"
#include "fulmex/src/termdict/term_dictionary.h"

namespace fulmex::postings {

// The postings of `term` (its value bytes, after the 5-byte header, are
// looked up in `dictionary`), or nothing when the field lacks the term.
// Errors as InvertedIndexReader::read_postings_from_terminfo gives them.
common::IoResult<std::optional<SegmentPostings>> read_postings(const InvertedIndexReader& reader,
                                                               const termdict::TermDictionary& dictionary,
                                                               const schema::Term& term,
                                                               IndexRecordOption requested);

}  // namespace fulmex::postings
