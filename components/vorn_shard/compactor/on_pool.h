// Runs one synchronous step of a compaction on the blocking pool and awaits
// it, so the compaction's coroutine never blocks a runtime thread and never
// holds a pool thread while it waits for other pool work.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vorn_system/async/blocking_pool.h"

namespace vorn::shard::compactor {

// `f` gives a base::Result or base::Status; a job that throws or is dropped
// unstarted becomes an internal error with the pool's text. Whatever `f`
// captures by reference must outlive the await. Pass a named closure moved
// in (g++ 12 destroys closure temporaries of a co_await expression twice).
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(system::async::BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  system::async::JoinHandle<R> handle = pool.spawn(std::move(f));
  system::async::JoinResult<R> joined = co_await handle.join();
  if (!joined.ok()) co_return base::Error(base::ErrorKind::kInternal, joined.error().to_string());
  co_return std::move(joined).value();
}

}  // namespace vorn::shard::compactor
