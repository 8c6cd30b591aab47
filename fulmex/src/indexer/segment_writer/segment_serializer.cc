/*
 * Opens the output files of a new segment, gives each to the writer that fills it, and later
 * finishes them all. `for_segment` registers the file names first, then opens the files one by
 * one, returning at the first error; only when every step has succeeded is a serializer built.
 * `close` consumes that serializer and finishes the store last, although it was opened first.
 */
#include "fulmex/src/indexer/segment_writer/segment_serializer.h"

#include <utility>

#include "fulmex/src/directory/write_handle.h"

namespace fulmex::indexer::segment_writer {
namespace {

// Moves the opened handle to the heap behind the `TerminatingWrite` interface, so that a writer
// can own it without knowing the directory type.
Result<std::unique_ptr<common::TerminatingWrite>> open_file(const index::Segment& segment,
                                                            index::SegmentFileKind kind) {
  auto handle = segment.open_write(kind);
  if (!handle.ok()) return FulmexError(std::move(handle).error());
  return std::unique_ptr<common::TerminatingWrite>(
      std::make_unique<directory::WriteHandle>(std::move(handle).value()));
}

}  // namespace

Result<SegmentSerializer> SegmentSerializer::for_segment(index::Segment segment) {
  const index::IndexSettings& settings = segment.index().settings();
  // Recorded as managed in one durable save rather than one per file: each
  // save is a synced write, and workers starting segments at once queue on
  // them.
  using index::SegmentFileKind;
  // A file kind that is opened below but absent here would miss the shared save.
  constexpr SegmentFileKind kWritten[] = {SegmentFileKind::kStoreFile, SegmentFileKind::kFastFile,
                                          SegmentFileKind::kFieldNormFile, SegmentFileKind::kTermFile,
                                          SegmentFileKind::kIdxFile, SegmentFileKind::kPosFile};
  if (auto prepared = segment.prepare_writes(kWritten); !prepared.ok()) return FulmexError(std::move(prepared).error());
  VORN_ASSIGN_OR_RETURN(auto store_file, open_file(segment, index::SegmentFileKind::kStoreFile));
  auto store = store::StoreWriter::create(std::move(store_file), settings.docstore_compression,
                                          settings.docstore_blocksize,
                                          settings.docstore_compress_dedicated_thread);
  if (!store.ok()) return FulmexError(std::move(store).error());
  VORN_ASSIGN_OR_RETURN(auto fast, open_file(segment, index::SegmentFileKind::kFastFile));
  VORN_ASSIGN_OR_RETURN(auto fieldnorm_file, open_file(segment, index::SegmentFileKind::kFieldNormFile));
  fieldnorm::FieldNormsSerializer fieldnorms(std::move(fieldnorm_file));
  VORN_ASSIGN_OR_RETURN(auto inverted, postings::InvertedIndexSerializer::open(segment));
  // `segment` is moved only now because every open above still uses it.
  return SegmentSerializer(std::move(segment), std::move(store).value(), std::move(fast),
                           std::move(fieldnorms), std::move(inverted));
}

Result<void> SegmentSerializer::close() && {
  // Empty when `extract_fieldnorms_serializer` has handed the serializer over; its new owner must
  // then close it, and this step is skipped.
  if (fieldnorms_) {
    auto r = std::move(*fieldnorms_).close();
    fieldnorms_.reset();
    if (!r.ok()) return FulmexError(std::move(r).error());
  }
  if (auto r = fast_->flush(); !r.ok()) return FulmexError(std::move(r).error());
  // Ownership passes to `terminate`, leaving `fast_` null, so `fast_field_write` must not be
  // called afterwards.
  if (auto r = common::terminate(std::move(fast_)); !r.ok()) return FulmexError(std::move(r).error());
  if (auto r = std::move(inverted_).close(); !r.ok()) return FulmexError(std::move(r).error());
  if (auto r = std::move(store_).close(); !r.ok()) return FulmexError(std::move(r).error());
  return {};
}

}  // namespace fulmex::indexer::segment_writer
