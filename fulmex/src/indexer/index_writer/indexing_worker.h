// The body of one indexing worker thread: fills segments from the operation
// channel up to its memory budget, finalizes them, applies the deletes that
// concern them and registers them with the segment updater.
#pragma once

#include <cstdint>
#include <memory>

#include "fulmex/common/worker_pool.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/indexer/deletes/delete_queue.h"
#include "fulmex/src/indexer/index_writer/operation_channel.h"
#include "fulmex/src/indexer/segment_updater.h"
#include "fulmex/stacker/page_pool.h"

namespace fulmex::indexer::index_writer {

// Runs until `receiver`'s channel is closed and drained (success) or a step
// fails (that error; the segment in progress is dropped). Segments in
// progress when the updater is stopped are dropped unregistered. The arenas
// of the worker's segments take their pages from `pages` and give them back
// to it; the pool outlives the worker. `finalize_helper` (may be null) is
// offered part of each segment's finalize (SegmentWriter::finalize).
Result<void> run_indexing_worker(OperationReceiver receiver, SegmentUpdater updater,
                                 deletes::DeleteCursor delete_cursor, uint64_t memory_budget,
                                 index::Index index, std::shared_ptr<stacker::PagePool> pages,
                                 std::shared_ptr<common::WorkerPool> finalize_helper);

}  // namespace fulmex::indexer::index_writer
