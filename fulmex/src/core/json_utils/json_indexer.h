// Turning one value of a json_object field into terms: the walk names every
// leaf by its path of object keys and indexes it under that path's id with a
// type code and a typed encoding. In-memory term key of a JSON leaf:
//
//   bytes 0..4  field id, u32 big-endian
//   byte  4     'j'
//   bytes 5..9  unordered path id, u32 big-endian
//   byte  9     the leaf's type code
//   bytes 10..  the leaf's value bytes
#pragma once

#include <cstddef>
#include <cstdint>

#include "fulmex/src/core/json_utils/json_path_ids.h"
#include "fulmex/src/document/value.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/postings/indexing_context.h"
#include "fulmex/src/postings/postings_writer.h"
#include "fulmex/src/schema/json_path_writer.h"
#include "fulmex/src/schema/term.h"
#include "fulmex/src/tokenizer/text_analyzer.h"

namespace fulmex::core::json_utils {

// Values come from outside: containers nested deeper than this are refused
// rather than walked.
inline constexpr std::size_t kMaxJsonNestingDepth = 1000;

// Where `index_json_value` puts its terms and keeps its per-segment and
// per-document state; all borrowed for the call.
struct JsonIndexingTarget {
  postings::PostingsWriter& postings_writer;
  postings::IndexingContext& ctx;
  PathToUnorderedId& path_ids;
  IndexingPositionsPerPath& positions;
};

// Indexes `value` (one value of a json_object field) for document `doc`:
// strings tokenized by `analyzer` with positions per path, numbers, dates
// and booleans as one term at position 0, nulls not at all; object members
// whose key holds a 0x00 byte are skipped with everything below them.
// `term_buffer` must hold the field's 5-byte header ('j'); it is left with
// the header plus the last term built. `path` starts at the value's path
// (cleared by the caller, its expand-dots flag set from the field's
// options) and is back there when the call returns.
// Fails with InvalidArgument, at the first offending leaf, on a facet, byte
// string, IP address or pre-tokenized text (the text names the kind) and on
// containers nested deeper than kMaxJsonNestingDepth; postings writer
// errors are returned. Terms indexed before a failure stay.
Result<void> index_json_value(std::uint32_t doc, document::ValueHandle value,
                              tokenizer::TextAnalyzer& analyzer, schema::Term& term_buffer,
                              schema::JsonPathWriter& path, JsonIndexingTarget target);

}  // namespace fulmex::core::json_utils
