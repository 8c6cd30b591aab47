/*
 * Runs the writing side of an index: documents travel in batches over a bounded channel to worker
 * threads, while deletes go to a shared queue that each worker follows with its own cursor. Both
 * take opstamps from one counter. `commit` ends the current channel by replacing its sender, joins
 * each worker and starts a successor on a new channel, then has the segment updater commit. A
 * worker that ends without success leaves its bomb armed, which kills the shared status and makes
 * later adds fail. `shutdown` is the common end for the destructor and `wait_merging_threads`.
 */
#include "fulmex/src/indexer/index_writer/index_writer.h"

#include <exception>
#include <utility>

#include "base/log.h"
#include "fmt/format.h"
#include "fulmex/common/cpus.h"
#include "fulmex/src/index/index_meta.h"
#include "fulmex/src/indexer/index_writer/delete_adapters.h"
#include "fulmex/src/indexer/index_writer/indexing_worker.h"
#include "fulmex/src/indexer/merger/index_merger.h"
#include "fulmex/src/query/query.h"
#include "fulmex/src/query/term_query.h"
#include "thread_runtime/os_thread_name.h"

namespace fulmex::indexer::index_writer {
namespace {

spdlog::logger& writer_log() {
  static spdlog::logger& log = vorn::base::log::target("fulmex::indexer::index_writer");
  return log;
}

// Everything a worker thread owns, so that a thread that never starts drops
// it (and with it the armed bomb) on the caller's side.
struct WorkerArgs {
  OperationReceiver receiver;
  // Armed from the start; dropping it before `disarm` kills the status it was built with.
  IndexWriterBomb bomb;
  SegmentUpdater updater;
  deletes::DeleteCursor cursor;
  uint64_t budget;
  index::Index index;
  std::string name;
  // Shared with the writer's `Worker` record; the writer reads it only after joining the thread,
  // so it needs no lock.
  std::shared_ptr<WorkerOutcome> outcome;
  // Also kept in the `Worker` record, from which `commit` passes it on to the successor.
  std::shared_ptr<stacker::PagePool> pages;
  std::shared_ptr<common::WorkerPool> finalize_helper;
};

// Catches everything, because an exception leaving a thread's function ends the process. Each way
// out records an end in `outcome`, which the writer turns into an error after the join.
void run_worker_thread(WorkerArgs& args) {
  thread_runtime::set_os_thread_name(args.name, thread_runtime::OsNameCut::kKeepTrailingNumber);
  WorkerOutcome& outcome = *args.outcome;
  try {
    Result<void> result = run_indexing_worker(std::move(args.receiver), std::move(args.updater),
                                              std::move(args.cursor), args.budget, std::move(args.index),
                                              std::move(args.pages), std::move(args.finalize_helper));
    if (result.ok()) {
      // Only a successful run disarms the bomb. After an error or a crash it is still armed when
      // the thread drops `args`, and that kills the status.
      args.bomb.disarm();
      outcome.end = WorkerOutcome::End::kOk;
    } else {
      outcome.error.emplace(std::move(result).error());
      outcome.end = WorkerOutcome::End::kError;
    }
  } catch (const std::exception& e) {
    outcome.crash = e.what();
    outcome.end = WorkerOutcome::End::kCrashed;
  } catch (...) {
    outcome.crash = "unknown exception";
    outcome.end = WorkerOutcome::End::kCrashed;
  }
}

// One thread that serializes the fast fields of the segments being
// finalized while their workers write the postings (SegmentWriter::
// finalize). With a single CPU it could only take turns with a worker; a
// writer that cannot start it goes without, and its workers do that work
// themselves.
std::shared_ptr<common::WorkerPool> start_finalize_helper() {
  if (!common::may_run_on_several_cpus()) return nullptr;
  auto pool = common::WorkerPool::start(1, [](size_t) { return std::string(kFinalizeHelperThreadName); });
  if (!pool.ok()) {
    writer_log().warn("no finalize helper thread: {}", pool.error());
    return nullptr;
  }
  return std::shared_ptr<common::WorkerPool>(std::move(pool).value());
}

}  // namespace

FulmexError error_in_index_worker_thread(std::string_view context) {
  return FulmexError::error_in_thread(
      fmt::format("{}. A worker thread encountered an error (io::Error most likely) or panicked.", context));
}

std::string os_thread_name(std::string_view name) {
  return thread_runtime::os_thread_name(name, thread_runtime::OsNameCut::kKeepTrailingNumber);
}

// Starts the finalize helper but no indexing worker; `create` adds those once the writer exists,
// so a failed start is cleaned up by the destructor. The receiver is kept in the status, from
// which each new worker gets its own.
IndexWriter::IndexWriter(std::optional<directory::HeldLock> lock, index::Index index, uint64_t budget,
                         size_t threads, SegmentUpdater updater, std::shared_ptr<OpstampCounter> opstamps,
                         deletes::DeleteQueue queue, OperationSender sender, OperationReceiver receiver)
    : writer_lock_(std::move(lock)),
      index_(std::move(index)),
      budget_per_thread_(budget),
      num_threads_(threads),
      finalize_helper_(start_finalize_helper()),
      status_(std::make_shared<IndexWriterStatus>(std::move(receiver))),
      sender_(std::move(sender)),
      segment_updater_(std::move(updater)),
      delete_queue_(std::move(queue)),
      opstamps_(std::move(opstamps)) {}

// Takes the directory's writer lock before loading the metas, so that another writer cannot commit
// between the two. The budget limits are checked under the lock, so an index already being written
// reports the lock failure first.
Result<std::unique_ptr<IndexWriter>> IndexWriter::create(index::Index index, size_t num_threads,
                                                         uint64_t overall_memory_budget) {
  if (num_threads == 0) {
    return FulmexError::invalid_argument("The number of indexing threads must be at least 1.");
  }
  // Integer division: 100,000,000 bytes over 3 threads gives each 33,333,333, and the remainder
  // goes unused. The limits below apply to this share, not to the overall budget.
  const uint64_t budget = overall_memory_budget / num_threads;
  auto lock = index.directory().acquire_lock(directory::directory_lock::INDEX_WRITER_LOCK);
  if (!lock.ok()) {
    return FulmexError::lock_failure(
        std::move(lock).error(),
        "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
        "`IndexWriter` working on this `Directory`, in this process or in a different process.");
  }
  // From here on, returning drops `lock`, which releases it.
  if (budget < MEMORY_BUDGET_MIN) {
    return FulmexError::invalid_argument(
        fmt::format("The memory arena in bytes per thread needs to be at least {}.", MEMORY_BUDGET_MIN));
  }
  if (budget >= MEMORY_BUDGET_MAX) {
    return FulmexError::invalid_argument(
        fmt::format("The memory arena in bytes per thread cannot exceed {}", MEMORY_BUDGET_MAX));
  }
  auto [sender, receiver] = operation_channel(CHANNEL_CAPACITY);
  deletes::DeleteQueue queue;
  auto metas = index::load_metas(index.directory(), index.segment_registry());
  if (!metas.ok()) return std::move(metas).error();
  // Counting resumes from the loaded opstamp. The updater and the writer share this counter, so
  // their opstamps form one order.
  auto opstamps = std::make_shared<OpstampCounter>(metas->opstamp);
  SegmentUpdaterServices services;
  services.advance_deletes = advance_entry_deletes;
  services.merge_segments = merge_segments;
  // This cursor is taken before any delete can be pushed, so the updater's position misses none of
  // this writer's deletes.
  auto updater = SegmentUpdater::create(index, opstamps, std::make_unique<QueuePosition>(queue.cursor()),
                                        NUM_MERGE_THREADS, std::move(services));
  if (!updater.ok()) return std::move(updater).error();
  updater->set_merge_policy(std::make_shared<NoMergePolicy>());

  std::unique_ptr<IndexWriter> writer(new IndexWriter(std::move(*lock), std::move(index), budget, num_threads,
                                                      std::move(*updater), std::move(opstamps),
                                                      std::move(queue), std::move(sender), std::move(receiver)));
  for (size_t i = 0; i < num_threads; ++i) {
    auto started = writer->add_indexing_worker();
    if (!started.ok()) return std::move(started).error();  // the writer's drop shuts it down
  }
  return writer;
}

IndexWriter::~IndexWriter() { shutdown(); }

// Runs once; later calls return at once, as when the destructor follows `wait_merging_threads`.
// The sender must go before the joins, since workers wait for batches until their channel ends.
// The directory lock is released last, after the workers still listed have been joined.
void IndexWriter::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  segment_updater_.stop();
  drop_sender();
  for (Worker& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
  workers_.clear();
  writer_lock_.reset();
}

// Detaches the workers from `from` on, because destroying a joinable `std::thread` terminates the
// process. Detached threads can finish without the writer, as their `WorkerArgs` hold the handles
// they use.
void IndexWriter::release(std::vector<Worker>& workers, size_t from) {
  for (size_t i = from; i < workers.size(); ++i) {
    if (workers[i].thread.joinable()) workers[i].thread.detach();
  }
}

// Starts one worker on the current status's channel; a killed status has no receiver to give, so
// nothing is started. `pages` is null for a writer's first workers, which get a new pool, while
// `commit` passes in the pool of the worker being replaced.
Result<void> IndexWriter::add_indexing_worker(std::shared_ptr<stacker::PagePool> pages) {
  std::optional<OperationReceiver> receiver = status_->operation_receiver();
  if (!receiver) {
    return FulmexError::error_in_thread(
        "The index writer was killed. It can happen if an indexing worker encountered an Io error for instance.");
  }
  // The pool keeps at most a budget's worth of pages.
  if (!pages) pages = std::make_shared<stacker::PagePool>(budget_per_thread_ / stacker::kPageSize + 1);
  auto args = std::make_unique<WorkerArgs>(WorkerArgs{
      std::move(*receiver), IndexWriterBomb(status_), segment_updater_, delete_queue_.cursor(),
      budget_per_thread_, index_, fmt::format("{}{}", kWorkerThreadPrefix, workers_started_),
      std::make_shared<WorkerOutcome>(), pages, finalize_helper_});
  // Copies the name and outcome out of `args` before the thread's lambda takes it over.
  Worker worker{std::thread(), args->name, args->outcome, std::move(pages)};
  try {
    worker.thread = std::thread([a = std::move(args)]() mutable {
      run_worker_thread(*a);
      a.reset();  // drop the bomb, the receiver and the updater handle on this thread
    });
  } catch (const std::system_error& e) {
    // `args` went with the failed thread object (or is still here): either
    // way the armed bomb is dropped and kills the status.
    return FulmexError(common::IoError::from_errno(e.code().value()));
  }
  // Counted only after a successful start and never reset, so names do not repeat: with two
  // threads the first workers are numbered 0 and 1, and those after a commit 2 and 3.
  ++workers_started_;
  workers_.push_back(std::move(worker));
  return {};
}

// The assignment lets go of the old sender, which ends the workers' channel. The replacement's own
// receiver is gone on return, so no worker ever reads from it.
void IndexWriter::drop_sender() {
  auto [sender, receiver] = operation_channel(1);
  sender_ = std::move(sender);
}

Result<uint64_t> IndexWriter::add_document(document::CompactDoc document) {
  OperationBatch batch;
  // The 0 holds the place until the real opstamp is drawn under the lock; the batch is built
  // before that to keep the locked part short.
  batch.push_back(AddOperation{0, std::move(document)});
  // A full channel blocks the other callers here too, which is the same
  // back-pressure; the workers never take this lock.
  std::lock_guard publish(publish_mu_);
  // Drawing the opstamp and sending happen under one lock; otherwise two callers could draw 5 and
  // 6 but send 6 first.
  const uint64_t opstamp = opstamps_->next_opstamp();
  batch.front().opstamp = opstamp;
  // `send` returns a true value on failure. The opstamp already drawn is then left unused, so gaps
  // in the sequence are normal.
  if (status_->is_alive() && !sender_.send(std::move(batch))) return opstamp;
  return error_in_index_worker_thread("An index writer was killed.");
}

// Sends all documents as one batch, so they reach the same worker together, and returns the last
// opstamp: documents stamped 10, 11 and 12 give 12. The opstamps rise but need not be consecutive,
// because `commit` draws from the counter without this lock.
Result<uint64_t> IndexWriter::add_documents(std::vector<document::CompactDoc> documents) {
  if (documents.empty()) return FulmexError::invalid_argument("add_documents needs at least one document");
  OperationBatch batch;
  batch.reserve(documents.size());
  std::lock_guard publish(publish_mu_);
  uint64_t last = 0;
  for (document::CompactDoc& d : documents) {
    last = opstamps_->next_opstamp();
    batch.push_back(AddOperation{last, std::move(d)});
  }
  if (status_->is_alive() && !sender_.send(std::move(batch))) return last;
  return error_in_index_worker_thread("An index writer was killed.");
}

// Builds the weight before taking the lock, so that adds do not wait for it. Stamping and pushing
// then share the lock with adds, which keeps the queue in opstamp order. Only earlier documents
// are hit: with an add at 5, this delete at 6 and an add at 7, the document stamped 7 survives.
uint64_t IndexWriter::delete_term(const schema::Term& term) {
  query::TermQuery query(term, schema::IndexRecordOption::kBasic);
  auto weight = query.specialized_weight(query::scoring_disabled(index_.schema()));
  if (!weight.ok()) {
    // Most likely a field that is not indexed: nothing can match the term.
    const uint64_t opstamp = opstamps_->next_opstamp();
    writer_log().warn("delete of a term that cannot be searched deletes nothing: {}", weight.error().to_string());
    return opstamp;
  }
  auto target = std::make_unique<TermDeleteWeight>(std::move(*weight));
  std::lock_guard publish(publish_mu_);
  const uint64_t opstamp = opstamps_->next_opstamp();
  delete_queue_.push(deletes::DeleteOperation{opstamp, std::move(target)});
  return opstamp;
}

Result<uint64_t> IndexWriter::commit() {
  writer_log().info("Preparing commit");
  auto [sender, receiver] = operation_channel(CHANNEL_CAPACITY);
  // Replacing the sender ends the old channel, so the old workers finish what they have and
  // return. The new status must be in place before the first successor starts, since
  // `add_indexing_worker` takes its receiver from there. Old bombs still point at the old status,
  // so a late failure there does not kill the new one.
  sender_ = std::move(sender);
  status_ = std::make_shared<IndexWriterStatus>(std::move(receiver));

  std::vector<Worker> old = std::move(workers_);
  workers_.clear();
  // A commit that fails midway leaves too few (maybe no) workers on the new
  // channel: refuse documents from now on instead of letting them pile up.
  auto fail = [&](size_t next, FulmexError error) -> Result<uint64_t> {
    // `next` is the first worker not yet joined: if the second of four fails (i = 1), workers 2
    // and 3 are detached.
    release(old, next);
    status_->kill();
    return error;
  };
  for (size_t i = 0; i < old.size(); ++i) {
    old[i].thread.join();
    const WorkerOutcome& outcome = *old[i].outcome;
    if (outcome.end == WorkerOutcome::End::kCrashed) {
      return fail(i + 1, FulmexError::error_in_thread(
                             fmt::format("Indexing worker {} crashed: {}", old[i].name, outcome.crash)));
    }
    if (outcome.end == WorkerOutcome::End::kError) return fail(i + 1, *outcome.error);
    // The old worker has been joined by now, so its page pool passes to the successor with no two
    // threads of the pair using it at once.
    auto started = add_indexing_worker(std::move(old[i].pages));
    if (!started.ok()) return fail(i + 1, std::move(started).error());
  }

  // Drawn after every old worker has been joined, so the documents they indexed all carry lower
  // opstamps.
  const uint64_t opstamp = opstamps_->next_opstamp();
  writer_log().info("Prepared commit {}", opstamp);
  static spdlog::logger& prepared_log = vorn::base::log::target("fulmex::indexer::prepared_commit");
  prepared_log.info("committing {}", opstamp);
  auto committed = segment_updater_.schedule_commit(opstamp, std::nullopt).wait();
  // After a failed commit the new workers are still running; killing the status makes later adds
  // fail.
  if (!committed.ok()) status_->kill();
  return committed;
}

FutureResult<std::optional<index::SegmentMeta>> IndexWriter::merge(std::vector<index::SegmentId> segment_ids) {
  return segment_updater_.start_merge(segment_updater_.make_merge_operation(std::move(segment_ids)));
}

void IndexWriter::set_merge_policy(std::shared_ptr<const MergePolicy> policy) {
  segment_updater_.set_merge_policy(std::move(policy));
}

// Ends the writer: each path goes through `shutdown`, so no documents can be added afterwards. The
// workers are taken out of `workers_` first, so that `shutdown` does not join them again.
Result<void> IndexWriter::wait_merging_threads() {
  drop_sender();
  std::vector<Worker> workers = std::move(workers_);
  workers_.clear();
  for (size_t i = 0; i < workers.size(); ++i) {
    workers[i].thread.join();
    const WorkerOutcome& outcome = *workers[i].outcome;
    if (outcome.end == WorkerOutcome::End::kCrashed || outcome.end == WorkerOutcome::End::kError) {
      release(workers, i + 1);
      shutdown();
      return error_in_index_worker_thread(outcome.end == WorkerOutcome::End::kCrashed ? "Worker thread panicked."
                                                                                      : "Worker thread failed.");
    }
  }
  // Comes after the joins, so that no indexing worker is still feeding the updater, and before
  // `shutdown`, which stops the updater.
  auto merged = segment_updater_.wait_merging_thread();
  Result<void> result;
  if (!merged.ok()) {
    // The cause goes to the log only; the caller gets the general thread error.
    writer_log().error("Some merging thread failed {}", merged.error().debug_string());
    result = error_in_index_worker_thread("Failed to join merging thread.");
  }
  shutdown();
  return result;
}

// Names the current workers only: a commit replaces them with higher numbers, and after
// `wait_merging_threads` the list is empty.
std::vector<std::string> IndexWriter::worker_thread_names() const {
  std::vector<std::string> names;
  for (const Worker& w : workers_) names.push_back(w.name);
  return names;
}

}  // namespace fulmex::indexer::index_writer
