/*
 * Runs a fragment's finalize on a blocking pool and counts its outcome once as flush success or
 * failure. One route holds the fragment's mutex throughout; the other detaches the finalizer on
 * the caller's thread, so its job never touches the fragment. Errors travel in the job's result.
 */
#include "vorn_shard/writer/finalize_task.h"

#include <optional>
#include <utility>

#include "vorn_shard/utils/metrics/metrics.h"

namespace vorn::shard::writer {

namespace {

base::Result<FinalizeOutput> counted(base::Result<FinalizeOutput> result) {
  using utils::metrics::FragOperation;
  utils::metrics::frag_operation_count(result.ok() ? FragOperation::kFlushSuccess : FragOperation::kFlushFail).inc();
  return result;
}

}  // namespace

base::Result<FinalizeOutput> finalize_locked(system::async::Mutex<FragWriter>& frag) {
  auto guard = frag.blocking_lock();
  return counted(guard->finalize());
}

FinalizeHandle spawn_finalize_task(system::async::BlockingPool& pool, SharedFragWriter frag) {
  return pool.spawn([frag = std::move(frag)] { return finalize_locked(*frag); });
}

void start_finalize(system::async::BlockingPool& pool, FragWriter& frag, system::async::OneshotSender<bool> done,
                    std::shared_ptr<utils::metrics::StageTimes> stages) {
  // Jobs are copyable functions: the move-only parts ride in shared state.
  struct Job {
    // Exactly one of finalizer and not_taken is set before the job is queued, so the job can
    // dereference not_taken whenever finalizer is empty.
    std::optional<FragFinalizer> finalizer;
    std::optional<base::Error> not_taken;
    system::async::OneshotSender<bool> done;
  };
  auto job = std::make_shared<Job>(Job{std::nullopt, std::nullopt, std::move(done)});
  base::Result<FragFinalizer> taken = frag.take_finalizer();
  if (taken.ok()) {
    job->finalizer.emplace(std::move(*taken));
  } else {
    // A failed take still queues a job, so the error is counted, reaches whoever joins the handle,
    // and done is still sent.
    job->not_taken.emplace(std::move(taken).error());
  }
  frag.set_finalize_handle(pool.spawn([job, stages = std::move(stages)] {
    utils::metrics::StageSpan finalizing(stages.get(), utils::metrics::StageTimes::kFinalize);
    base::Result<FinalizeOutput> result = counted(
        job->finalizer ? std::move(*job->finalizer).run() : base::Result<FinalizeOutput>(std::move(*job->not_taken)));
    // Destroy the finalizer before sending, or the receiver could wake while it still exists.
    job->finalizer.reset();
    (void)job->done.send(true);
    return result;
  }));
}

}  // namespace vorn::shard::writer
