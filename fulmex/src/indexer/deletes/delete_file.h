// The delete file of a segment ("<segment id hex>.<delete opstamp>.del"): the
// segment's alive set, one bit per document, then the common footer. Byte
// layout: docs/formats/engine-delete-file.md.
#pragma once

#include <optional>

#include "fulmex/bitpacker/bit_set.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/index/index.h"

namespace fulmex::indexer::deletes {

// Writes `alive` as the delete file named by `segment`'s meta (which must
// carry the delete record). An open error is returned unchanged
// (OpenWriteError, e.g. when the file exists); a write, flush or footer
// error is IoError, and the partly written file is then removed so that a
// later attempt with the same opstamp can create it again.
Result<void> write_delete_file(const index::Segment& segment, const bitpacker::BitSet& alive);

// The alive set of `segment`'s delete file; none when its meta has no delete
// record. OpenReadError when the file cannot be opened, IoError when the
// bytes are not a bit set, DataCorruption when the set does not cover
// exactly the segment's documents. The set keeps the file's bytes alive.
Result<std::optional<bitpacker::ReadOnlyBitSet>> read_delete_file(const index::Segment& segment);

}  // namespace fulmex::indexer::deletes
