// The body of one indexing worker thread: fills segments from the operation
// channel up to its memory budget, finalizes them, applies the deletes that
// concern them and registers them with the segment updater.
#pragma once

#include <cstdint>

#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/indexer/deletes/delete_queue.h"
#include "fulmex/src/indexer/index_writer/operation_channel.h"
#include "fulmex/src/indexer/segment_updater.h"

namespace fulmex::indexer::index_writer {

// Runs until `receiver`'s channel is closed and drained (success) or a step
// fails (that error; the segment in progress is dropped). Segments in
// progress when the updater is stopped are dropped unregistered.
Result<void> run_indexing_worker(OperationReceiver receiver, SegmentUpdater updater,
                                 deletes::DeleteCursor delete_cursor, uint64_t memory_budget,
                                 index::Index index);

}  // namespace fulmex::indexer::index_writer
