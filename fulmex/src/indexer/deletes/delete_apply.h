// Bringing segments up to date with the delete queue: `apply_deletes` for a
// segment just built (opstamps compared document by document, result kept in
// memory) and `advance_deletes` for known segments at commit and around
// merges (result written as a new delete file when it grows).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "fulmex/bitpacker/bit_set.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/indexer/deletes/delete_operation.h"
#include "fulmex/src/indexer/deletes/delete_queue.h"
#include "fulmex/src/indexer/deletes/doc_opstamp_mapping.h"

namespace fulmex::indexer::deletes {

// Opens a segment's reader with no custom alive set (so it loads the
// segment's delete file, if its meta has one).
using OpenDeleteReader =
    std::function<Result<std::unique_ptr<DeleteReader>>(const index::Segment& segment)>;

// Applies the operations under `cursor` stamped at most `target` to `alive`
// (over `reader`'s segment, honouring `mapping`), advancing past each. Gives
// true when the set may have changed (a matching document was found, even
// one already deleted). A weight's error is returned at once with the cursor
// left on the failing operation; a matching id outside `alive` (or outside
// the by-document opstamps) is DataCorruption. The first operation stamped
// above `target` stays under the cursor.
Result<bool> compute_deleted_bitset(bitpacker::BitSet& alive, const DeleteReader& reader,
                                    DeleteCursor& cursor, const DocOpstampMapping& mapping,
                                    Opstamp target);

// The alive set of a new segment after the queued deletes that are older
// than some of its documents; none when no delete is pending (no reader is
// opened then) or none hit. `doc_opstamps[d]` is document d's opstamp, in
// increasing order, not empty. The cursor ends after the last operation
// stamped at or below the newest document. Reader and weight errors are
// returned.
Result<std::optional<bitpacker::BitSet>> apply_deletes(const index::Segment& segment,
                                                       DeleteCursor& cursor,
                                                       std::span<const Opstamp> doc_opstamps,
                                                       const OpenDeleteReader& open_reader);

// What `advance_deletes` reads and updates of a segment updater's entry.
struct SegmentDeleteState {
  // Replaced by the meta with the new delete record when a file is written.
  index::SegmentMeta& meta;
  // The in-memory alive set from `apply_deletes`, if any; never changed.
  const std::optional<bitpacker::BitSet>& alive_bitset;
  DeleteCursor& cursor;
};

// Applies every queued delete up to `target` to all documents of `segment`
// (whose meta is `entry.meta`) and, when the number of deleted documents
// grows, writes the delete file "<id>.<target>.del" and records it in
// `entry.meta`. Already at `target`, or with nothing to apply: no change.
// Reader, weight and open errors are returned unchanged, write errors as
// IoError; on any error `entry.meta` is unchanged and no partial file stays.
Result<void> advance_deletes(const index::Segment& segment, SegmentDeleteState entry, Opstamp target,
                             const OpenDeleteReader& open_reader);

}  // namespace fulmex::indexer::deletes
