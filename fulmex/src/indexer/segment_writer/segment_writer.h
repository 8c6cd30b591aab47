// `SegmentWriter`: builds one new segment in memory from a stream of
// documents (terms, field norms, fast-field columns, opstamps), storing the
// documents as they come, and writes the segment's files at finalize.
//
// Document ids are given in `add_document` order: the n-th document is
// doc n - 1.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fulmex/common/populating_allocator.h"
#include "fulmex/common/worker_pool.h"
#include "fulmex/src/core/json_utils/json_path_ids.h"
#include "fulmex/src/document/compact_doc.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/fastfield/fast_fields_writer.h"
#include "fulmex/src/fieldnorm/fieldnorms_writer.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/indexer/segment_writer/segment_serializer.h"
#include "fulmex/src/postings/indexing_context.h"
#include "fulmex/src/postings/postings_writer.h"
#include "fulmex/src/schema/json_path_writer.h"
#include "fulmex/src/schema/schema.h"
#include "fulmex/src/schema/term.h"
#include "fulmex/src/tokenizer/facet_tokenizer.h"
#include "fulmex/src/tokenizer/text_analyzer.h"

namespace fulmex::indexer::segment_writer {

// What the indexing worker hands over: a document and its opstamp.
struct AddOperation {
  uint64_t opstamp = 0;
  document::CompactDoc document;
};

// The slots of a new segment's term table for a memory budget in bytes:
// 2^k for the largest k in [10, 19] with 8 * 2^k < budget / 3; nothing when
// no k qualifies (a budget of 24,578 bytes or less).
std::optional<size_t> compute_initial_table_size(uint64_t budget);

// Belongs to one indexing thread. Move-only. Calling order: `for_segment`,
// any number of `add_document` (with `mem_usage` and `max_doc` read between
// them), then `finalize` once. After a failed `add_document` the writer is
// partly updated and must only be dropped; dropping it abandons the segment
// and leaves its files unfinished.
class SegmentWriter {
 public:
  // Starts the segment: sizes the term table from `memory_budget` (too small:
  // InvalidArgument "per thread memory budget (=N) is too small. ..."),
  // creates its files, one postings writer and one analyzer per field (an
  // unknown tokenizer: SchemaError "Error getting tokenizer for field: NAME")
  // and the fast-field writer (its errors unchanged).
  static Result<SegmentWriter> for_segment(uint64_t memory_budget, index::Segment segment);

  SegmentWriter(SegmentWriter&&) = default;
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  // Adds the document as doc `max_doc()`: its fast values, then its terms
  // and field norms, then its stored values. A value of the wrong kind for
  // a typed indexed field gives SchemaError "Expected a U64 for field
  // \"price\""; store errors give IoError. Every field of the document must
  // be in the segment's schema.
  Result<void> add_document(AddOperation op);
  // The same for a document the caller keeps (nothing refers to it after
  // the call, so its buffers can be reused).
  Result<void> add_document(uint64_t opstamp, const document::CompactDoc& doc);
  // A hint for a document about to be added: asks the processor for the
  // table slots its bytes values (an id, say) will probe, in the term table
  // and the fast-field dictionaries. A new value misses in both; fetched a
  // document ahead, the misses overlap the indexing of the one before.
  // Changes nothing the writer records.
  void prefetch_document(const document::CompactDoc& doc);

  // Bytes held for the budget: term table (pages and slots), postings
  // arena, field norms, fast-field columns and the store's current block.
  uint64_t mem_usage() const;
  uint32_t max_doc() const { return max_doc_; }

  // The opstamp of each document, in doc-id order. One per document added
  // (megabytes for a large segment), so each regrowth is mapped in one call.
  using DocOpstamps = std::vector<uint64_t, common::PopulatingAllocator<uint64_t>>;

  // Writes field norms, postings and term dictionaries, and fast fields,
  // then finishes every file; gives the opstamps in doc-id order. The fast
  // fields depend on nothing else written here: they are offered to
  // `helper` (when not null), whose thread serializes them while this one
  // writes the postings, unless it is still busy by then.
  Result<DocOpstamps> finalize(common::WorkerPool* helper = nullptr) &&;

 private:
  SegmentWriter(SegmentSerializer serializer, size_t table_size, fastfield::FastFieldsWriter fast_fields,
                schema::Schema schema)
      : ctx_(std::make_unique<postings::IndexingContext>(table_size)),
        serializer_(std::move(serializer)),
        fast_fields_(std::move(fast_fields)),
        norms_writer_(fieldnorm::FieldNormsWriter::for_schema(schema)),
        scratch_term_(schema::Term::with_capacity(16)),
        schema_(std::move(schema)) {}

  Result<void> index_document(uint32_t doc, const document::CompactDoc& document);
  // Indexes the values `document.value_at(i)` for i in `positions` (all of
  // one field) and records the field's norm.
  Result<void> index_field(uint32_t doc, schema::Field field, const document::CompactDoc& document,
                           std::span<const size_t> positions);
  Result<void> write_postings(const fieldnorm::FieldNormReaders& fieldnorm_readers);

  uint32_t max_doc_ = 0;
  // Behind a pointer so that moving the writer leaves the arenas in place.
  std::unique_ptr<postings::IndexingContext> ctx_;
  core::json_utils::PathToUnorderedId json_paths_;
  std::vector<std::unique_ptr<postings::PostingsWriter>> postings_writers_;  // by field id
  SegmentSerializer serializer_;
  fastfield::FastFieldsWriter fast_fields_;
  fieldnorm::FieldNormsWriter norms_writer_;
  schema::JsonPathWriter json_path_;
  core::json_utils::IndexingPositionsPerPath json_path_positions_;
  DocOpstamps opstamps_;
  std::vector<tokenizer::TextAnalyzer> text_analyzers_;  // by field id
  tokenizer::FacetTokenizer facet_tokenizer_;
  schema::Term scratch_term_;
  schema::Term prefetch_term_ = schema::Term::with_capacity(16);  // `prefetch_document`'s own
  schema::Schema schema_;
  // Reused across documents: the order of a document's values by field.
  std::vector<size_t> value_order_;
};

}  // namespace fulmex::indexer::segment_writer
