/*
 * Stores a segment's alive set in its delete file and loads it back. Writing takes the file name
 * from the segment's metadata, sends the set through one handle and cleans up after a failure.
 * Reading compares the set with the document count in that metadata before handing it out.
 */
#include "fulmex/src/indexer/deletes/delete_file.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "fulmex/src/directory/write_handle.h"

namespace fulmex::indexer::deletes {
namespace {

using index::SegmentFileKind;

// Terminating comes last and is skipped after an earlier failure, so success means that all three
// steps went through.
common::IoResult<void> write_body(directory::WriteHandle& out, const bitpacker::BitSet& alive) {
  VORN_RETURN_IF_ERROR(alive.serialize(out));
  VORN_RETURN_IF_ERROR(out.flush());
  return out.terminate_ref();
}

}  // namespace

Result<void> write_delete_file(const index::Segment& segment, const bitpacker::BitSet& alive) {
  auto opened = segment.open_write(SegmentFileKind::kDelFile);
  // Returns ahead of the cleanup below: a failed open can mean that the file already exists, and
  // that file must not be deleted.
  if (!opened.ok()) return FulmexError(std::move(opened).error());
  common::IoResult<void> written;
  {
    directory::WriteHandle handle = std::move(opened).value();
    written = write_body(handle, alive);
  }  // the handle lets go of the file before any removal below
  if (written.ok()) return {};

  // A partial file would make every later open_write of this name fail.
  const std::string path = segment.meta().relative_path(SegmentFileKind::kDelFile);
  auto removed = segment.index().directory().delete_file(path);
  // A failed removal is only logged, so the caller still gets the write error that led to it.
  if (!removed.ok()) {
    vorn::base::log::target("fulmex::indexer::delete_queue")
        .warn("Failed to remove partly written delete file {}: {}", path,
              removed.error().debug_string());
  }
  return FulmexError(std::move(written).error());
}

Result<std::optional<bitpacker::ReadOnlyBitSet>> read_delete_file(const index::Segment& segment) {
  if (!segment.meta().delete_meta()) return std::optional<bitpacker::ReadOnlyBitSet>();
  auto slice = segment.open_read(SegmentFileKind::kDelFile);
  if (!slice.ok()) return FulmexError(std::move(slice).error());
  VORN_ASSIGN_OR_RETURN(auto bytes, lift_io(slice->read_bytes()));
  VORN_ASSIGN_OR_RETURN(auto set, lift_io(bitpacker::ReadOnlyBitSet::open(std::move(bytes))));
  const uint32_t max_doc = segment.meta().max_doc();
  // Bits stand for document ids, so a set of 69 for a segment of 70 documents would leave the last
  // one without a state.
  if (set.max_value() != max_doc) {
    return FulmexError(DataCorruption::in_file(
        segment.meta().relative_path(SegmentFileKind::kDelFile),
        "the alive set covers " + std::to_string(set.max_value()) + " documents, the segment holds " +
            std::to_string(max_doc)));
  }
  return std::optional<bitpacker::ReadOnlyBitSet>(std::move(set));
}

}  // namespace fulmex::indexer::deletes
