#include "fulmex/src/search/executor.h"

namespace fulmex::search {

Result<Executor> Executor::multi_thread(size_t num_threads, const std::string& prefix) {
  auto pool = ThreadPool::start(num_threads, prefix);
  if (!pool.ok()) return FulmexError::system_error(std::move(pool).error());
  return Executor(std::move(pool).value());
}

}  // namespace fulmex::search
