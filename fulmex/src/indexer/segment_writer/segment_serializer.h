// `SegmentSerializer`: the writers of one new segment's six files, from the
// moment the segment starts until it is finished. It fixes the set of files
// and the order in which they are created and finished.
//
//   created:  .store  .fast  .fieldnorm  .term  .idx  .pos
//   finished: .fieldnorm  .fast  .term  .idx  .pos  .store
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "fulmex/common/write.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/fieldnorm/fieldnorms_serializer.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/postings/inverted_index_serializer.h"
#include "fulmex/src/store/store_writer.h"

namespace fulmex::indexer::segment_writer {

// Owns every writer; move-only, one thread. Dropping it unclosed leaves the
// files that were created unfinished (garbage collection removes them).
class SegmentSerializer {
 public:
  // Creates the segment's files in the order above, with the document store
  // set up from the index settings. A failed open gives OpenWriteError, a
  // compressor thread that does not start IoError; what was opened before is
  // dropped unfinished.
  static Result<SegmentSerializer> for_segment(index::Segment segment);

  SegmentSerializer(SegmentSerializer&&) = default;
  SegmentSerializer(const SegmentSerializer&) = delete;
  SegmentSerializer& operator=(const SegmentSerializer&) = delete;

  // The writers, valid until `close`.
  store::StoreWriter& store_writer() { return store_; }
  // The ".fast" output, which the fast-field writer fills; it is terminated
  // by `close`, so callers only write to it.
  common::Write& fast_field_write() { return *fast_; }
  postings::InvertedIndexSerializer& inverted_index_serializer() { return inverted_; }

  // Hands the field-norm serializer over, once; later calls give nothing.
  // Whoever takes it closes it.
  std::optional<fieldnorm::FieldNormsSerializer> extract_fieldnorms_serializer() {
    return std::exchange(fieldnorms_, std::nullopt);
  }

  // The store writer's buffers (StoreWriter::mem_usage).
  size_t mem_usage() const { return store_.mem_usage(); }
  const index::Segment& segment() const { return segment_; }

  // Finishes the files in the order above: the field norms (when still
  // held), the fast fields, the three inverted-index files, the store. The
  // first failure is returned as IoError and the writers after it are
  // dropped unfinished.
  Result<void> close() &&;

 private:
  SegmentSerializer(index::Segment segment, store::StoreWriter store,
                    std::unique_ptr<common::TerminatingWrite> fast,
                    fieldnorm::FieldNormsSerializer fieldnorms, postings::InvertedIndexSerializer inverted)
      : segment_(std::move(segment)),
        store_(std::move(store)),
        fast_(std::move(fast)),
        fieldnorms_(std::move(fieldnorms)),
        inverted_(std::move(inverted)) {}

  index::Segment segment_;
  store::StoreWriter store_;
  std::unique_ptr<common::TerminatingWrite> fast_;
  std::optional<fieldnorm::FieldNormsSerializer> fieldnorms_;
  postings::InvertedIndexSerializer inverted_;
};

}  // namespace fulmex::indexer::segment_writer
