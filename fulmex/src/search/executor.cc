#include "fulmex/src/search/executor.h"

namespace fulmex::search {

Result<Executor> Executor::multi_thread(size_t num_threads, const std::string& prefix) {
  // No thread would ever take the calls of `map`.
  if (num_threads == 0) return FulmexError::system_error("a thread pool needs at least one thread");
  // Calls catch their own exceptions, so the pool needs no failure handler.
  auto pool = common::WorkerPool::start(num_threads,
                                        [&prefix](size_t i) { return prefix + std::to_string(i); });
  if (!pool.ok()) return FulmexError::system_error(std::move(pool).error());
  return Executor(std::shared_ptr<common::WorkerPool>(std::move(pool).value()));
}

}  // namespace fulmex::search
