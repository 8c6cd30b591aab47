/*
 * Removes or marks single register entries under the write lock; each coroutine owns a reference
 * to the register, so the lock outlives the wait for it.
 */
#include "worker/registers.h"

namespace vorn::worker {

boost::asio::awaitable<void> remove_compaction(SharedRunningCompactions reg,
                                               meta::writer::CompactionStateKey key) {
  auto guard = co_await reg->write();
  guard->erase(key);
}

boost::asio::awaitable<void> mark_compaction_stale(SharedRunningCompactions reg,
                                                   meta::writer::CompactionStateKey key) {
  auto guard = co_await reg->write();
  // Uses find because operator[] would insert an entry for an absent key.
  auto it = guard->find(key);
  if (it != guard->end()) it->second.alive = false;
}

boost::asio::awaitable<void> remove_import_task(SharedImportTasks reg, uint64_t task_id) {
  auto guard = co_await reg->write();
  guard->erase(task_id);
}

}  // namespace vorn::worker
