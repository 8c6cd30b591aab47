#include "vorn_shard/writer/finalize_task.h"

#include "vorn_shard/utils/metrics/metrics.h"

namespace vorn::shard::writer {

base::Result<FinalizeOutput> finalize_locked(system::async::Mutex<FragWriter>& frag) {
  auto guard = frag.blocking_lock();
  base::Result<FinalizeOutput> result = guard->finalize();
  using utils::metrics::FragOperation;
  utils::metrics::frag_operation_count(result.ok() ? FragOperation::kFlushSuccess : FragOperation::kFlushFail).inc();
  return result;
}

system::async::JoinHandle<base::Result<FinalizeOutput>> spawn_finalize_task(system::async::BlockingPool& pool,
                                                                           SharedFragWriter frag) {
  return pool.spawn([frag = std::move(frag)] { return finalize_locked(*frag); });
}

}  // namespace vorn::shard::writer
