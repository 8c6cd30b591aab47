// The in-memory postings writers of a segment being built: one per schema
// field, feeding the per-term recorders while documents arrive and writing
// every term through the field serializer at finalize.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fulmex/common/io_error.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/postings/field_serializer.h"
#include "fulmex/src/postings/indexing_context.h"
#include "fulmex/src/postings/recorder.h"
#include "fulmex/src/schema/term.h"
#include "fulmex/stacker/addr.h"
#include "fulmex/tokenizer-api/token_stream.h"

namespace fulmex::postings {

// Longest token text indexed, in bytes; longer ones are dropped.
inline constexpr size_t MAX_TOKEN_LEN = 65530;

// One term of a field's run, as the segment writer sorted them.
struct TermEntry {
  uint32_t field = 0;
  // Ordered JSON path id (0 for other fields).
  uint32_t path_id = 0;
  // The key after the 5-byte header (and, in a JSON field, after the path
  // id): for a JSON field the value's type code then its bytes. Points into
  // the term table's arena.
  std::span<const uint8_t> bytes;
  // Where the term's recorder lives in the term table's arena.
  stacker::Addr recorder_addr;
};

enum class RecorderKind { kDoc, kTf, kTfAndPosition };

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;

  // Records one occurrence of the term whose whole bytes are `term_key` in
  // `doc` at `position`. Documents arrive in increasing order. A position of
  // 2^32 - 1 where positions are stored is refused (InvalidArgument) and
  // nothing is recorded.
  virtual Result<void> subscribe(uint32_t doc, uint32_t position, std::span<const uint8_t> term_key,
                                 IndexingContext& ctx) = 0;
  Result<void> subscribe(uint32_t doc, uint32_t position, const schema::Term& term,
                         IndexingContext& ctx) {
    return subscribe(doc, position, term.serialized_term(), ctx);
  }
  // Records every token of one text value; `term_buffer` holds the field
  // header (and JSON path prefix) and is left as it was. Tokens longer than
  // MAX_TOKEN_LEN are dropped with a warning. Advances `state`, leaving one
  // free position after the value. Gives the first refused position's error.
  virtual Result<void> index_text(uint32_t doc, tokenizer_api::TokenStream& tokens,
                                  const schema::Term& term_buffer, IndexingContext& ctx,
                                  PositionState& state) = 0;
  // Writes every term of `entries` (sorted) through `serializer`;
  // `json_paths` holds the path texts in ordered-id order (JSON fields
  // only). The first serializer error is returned.
  virtual common::IoResult<void> serialize(std::span<const TermEntry> entries,
                                           std::span<const std::string> json_paths,
                                           const IndexingContext& ctx, FieldSerializer& serializer) = 0;
  // Tokens and values subscribed so far.
  virtual uint64_t total_num_tokens() const = 0;
};

// A writer of a non-JSON field (or one half of a JSON writer), for one
// recorder kind.
std::unique_ptr<PostingsWriter> make_specialized_postings_writer(RecorderKind kind);
// A JSON field's writer: text terms with `text_kind`, every other JSON value
// with doc-only recorders.
std::unique_ptr<PostingsWriter> make_json_postings_writer(RecorderKind text_kind);
// The recorder kind of a field's record option (Basic: doc, WithFreqs: tf,
// WithFreqsAndPositions: tf and positions).
RecorderKind recorder_kind_for(IndexRecordOption option);

}  // namespace fulmex::postings
