// `IndexWriter`: the one writer of an index directory. It stamps every added
// document, delete and commit with an opstamp, hands documents to its
// indexing worker threads over a bounded channel, queues deletes, and at
// `commit` turns everything sent so far into committed segments through the
// segment updater.
//
// `add_document` and `delete_term` may be called from several threads at
// once; `commit`, `merge`, `set_merge_policy`, `wait_merging_threads` and the
// destructor need the writer alone (no other call in progress). Dropping the
// writer loses what was not committed and leaves meta.json as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fulmex/common/worker_pool.h"
#include "fulmex/src/directory/lock.h"
#include "fulmex/src/document/compact_doc.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/error/future_result.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/indexer/deletes/delete_queue.h"
#include "fulmex/src/indexer/index_writer/index_writer_status.h"
#include "fulmex/src/indexer/index_writer/operation_channel.h"
#include "fulmex/src/indexer/merge_policy.h"
#include "fulmex/src/indexer/opstamp.h"
#include "fulmex/src/indexer/segment_updater.h"
#include "fulmex/src/schema/term.h"
#include "fulmex/stacker/page_pool.h"

namespace fulmex::indexer::index_writer {

inline constexpr uint64_t MEMORY_BUDGET_MIN = 15'000'000;
// A budget per thread must stay below this (2^32 - 1 - FLUSH_MARGIN).
inline constexpr uint64_t MEMORY_BUDGET_MAX = 4'293'967'295;
inline constexpr uint64_t FLUSH_MARGIN = 1'000'000;
inline constexpr size_t CHANNEL_CAPACITY = 10'000;
inline constexpr size_t NUM_MERGE_THREADS = 4;

inline constexpr std::string_view kWorkerThreadPrefix = "thrd-fulmex-index";
// The thread that takes part of the workers' segment finalize.
inline constexpr std::string_view kFinalizeHelperThreadName = "thrd-fulmex-finalize";

// ErrorInThread: `context` followed by ". A worker thread encountered an
// error (io::Error most likely) or panicked."
FulmexError error_in_index_worker_thread(std::string_view context);

// The name the OS gets for a thread called `name`: Linux keeps 15 bytes, so
// long names lose the end of their prefix but keep a trailing number.
std::string os_thread_name(std::string_view name);

// How one worker thread ended, read after joining it.
struct WorkerOutcome {
  enum class End { kRunning, kOk, kError, kCrashed };
  End end = End::kRunning;
  std::optional<FulmexError> error;  // kError
  std::string crash;                 // kCrashed: what was thrown
};

class IndexWriter {
 public:
  // Takes the writer lock, loads meta.json (opstamps continue from its
  // opstamp), starts the segment updater (with the policy that never merges)
  // and `num_threads` workers, each with `overall_memory_budget /
  // num_threads` bytes. 0 threads, or a budget per thread outside
  // [15,000,000, 4,293,967,294], is InvalidArgument; a held lock is
  // LockFailure.
  static Result<std::unique_ptr<IndexWriter>> create(index::Index index, size_t num_threads,
                                                     uint64_t overall_memory_budget);

  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;
  // The shutdown: stops the segment updater, closes the channel and joins
  // the workers; writes nothing.
  ~IndexWriter();

  // Stamps `document` and queues it; waits while the channel is full. Fails
  // at once ("An index writer was killed.") once a worker of the current
  // generation failed or a commit failed; the stamp is used up anyway.
  // Safe to call concurrently with itself and `delete_term`.
  Result<uint64_t> add_document(document::CompactDoc document);
  // Stamps `documents` in order with consecutive opstamps and queues them as
  // one batch, which one worker indexes into one segment: one hand-over, and
  // at most one wake of a worker, for the whole run. Returns the last stamp.
  // The same waits and failures as `add_document`; the stamps are used up
  // on a failure too. An empty list is InvalidArgument and stamps nothing.
  // The worker tests its budget after a batch, so keep runs short (tens of
  // documents) next to the budget.
  Result<uint64_t> add_documents(std::vector<document::CompactDoc> documents);
  // Stamps a delete of every document holding `term` added before it. A
  // term whose field cannot be searched deletes nothing (logged). Safe to
  // call concurrently with itself and `add_document`.
  uint64_t delete_term(const schema::Term& term);
  // Flushes every worker's segment, restarts the workers, and commits
  // everything stamped before the returned opstamp (meta.json written). A
  // worker's failure is returned here unchanged. After a failed commit the
  // writer accepts no more documents and should be dropped.
  Result<uint64_t> commit();
  // Merges the given segments (deletes taken up to the last commit).
  FutureResult<std::optional<index::SegmentMeta>> merge(std::vector<index::SegmentId> segment_ids);
  // Precondition: `policy` is not null.
  void set_merge_policy(std::shared_ptr<const MergePolicy> policy);
  // Closes the channel, joins the workers, waits for the merges, then shuts
  // down. The writer is unusable afterwards; only destroy it.
  Result<void> wait_merging_threads();

  // The names of the running workers, in start order.
  std::vector<std::string> worker_thread_names() const;
  // Both valid while the writer lives.
  const index::Index& index() const { return index_; }
  const SegmentUpdater& segment_updater() const { return segment_updater_; }
  uint64_t memory_budget_per_thread() const { return budget_per_thread_; }

 private:
  struct Worker {
    std::thread thread;
    std::string name;
    std::shared_ptr<WorkerOutcome> outcome;
    // The worker's arena pages. The worker that takes its place at a commit
    // gets them: its segments start on pages already faulted in, and the
    // commit does not wait for them to be given back to the system.
    std::shared_ptr<stacker::PagePool> pages;
  };

  IndexWriter(std::optional<directory::HeldLock> lock, index::Index index, uint64_t budget, size_t threads,
              SegmentUpdater updater, std::shared_ptr<OpstampCounter> opstamps, deletes::DeleteQueue queue,
              OperationSender sender, OperationReceiver receiver);

  // Starts a worker whose arenas use `pages` (a new pool of a budget's
  // worth when null).
  Result<void> add_indexing_worker(std::shared_ptr<stacker::PagePool> pages = nullptr);
  void drop_sender();
  void shutdown();
  // Lets the threads in `workers` run on unjoined.
  static void release(std::vector<Worker>& workers, size_t from);

  std::optional<directory::HeldLock> writer_lock_;
  index::Index index_;
  uint64_t budget_per_thread_;
  size_t num_threads_;
  std::vector<Worker> workers_;
  // Shared by the workers (each holds it while it runs); null without one.
  std::shared_ptr<common::WorkerPool> finalize_helper_;
  std::shared_ptr<IndexWriterStatus> status_;
  OperationSender sender_;
  SegmentUpdater segment_updater_;
  uint64_t workers_started_ = 0;
  deletes::DeleteQueue delete_queue_;
  std::shared_ptr<OpstampCounter> opstamps_;
  // Held while an add or a delete takes its opstamp and publishes the
  // operation (channel send, queue push), so that concurrent callers publish
  // in opstamp order. The workers rely on that order: a segment skips the
  // deletes older than its first document, and a delete found only at commit
  // is applied to every document of a segment as if all were older.
  std::mutex publish_mu_;
  bool shut_down_ = false;
};

}  // namespace fulmex::indexer::index_writer
