// Runs one synchronous step of a compaction on the blocking pool and awaits
// it, so the compaction's coroutine never blocks a runtime thread and never
// holds a pool thread while it waits for other pool work.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/result.h"
#include "vorn_system/async/blocking_pool.h"

namespace vorn::shard::compactor {

// The log target of the compaction's lines.
inline constexpr std::string_view kShardCompactorTarget = "vorn_shard::compactor::shard_compactor";

// Called on the pool thread as a named step begins, before its work; tests
// hold a step there to land an abort in it. A hook that throws skips the
// step's work, and the step's await rethrows its exception once the job has
// ended: so tests stand in for an await that throws. Empty outside tests.
using StepHook = std::function<void(std::string_view step)>;

// `f` gives a base::Result or base::Status; a job that throws or is dropped
// unstarted becomes an internal error with the pool's text. Pass a named
// closure moved in (g++ 12 destroys closure temporaries of a co_await
// expression twice).
//
// The steps read and write the compaction's own locals (by reference), and
// a running job cannot be interrupted. So an abort of the awaiting task
// never ends the await while the job runs: a job not yet started is
// dropped, one under way is waited for, deaf to further aborts (the task
// stays deaf after it too, for its cleanup), and only then does the await
// end with the aborted-wait error. The process closes the pool before it
// destroys its runtime (BlockingPool::close), so a frame destroyed with the
// runtime has no job left running on it either.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(system::async::BlockingPool& pool, F f,
                                                         std::string_view step = {}, const StepHook& hook = {}) {
  using R = std::invoke_result_t<F&>;
  system::async::detail::throw_if_aborted(co_await boost::asio::this_coro::cancellation_state);
  system::async::JoinHandle<R> handle;
  std::shared_ptr<std::exception_ptr> hook_threw;
  if (hook) {
    hook_threw = std::make_shared<std::exception_ptr>();
    auto held = [f = std::move(f), hook, step = std::string(step), hook_threw]() mutable -> R {
      try {
        hook(step);
      } catch (...) {
        *hook_threw = std::current_exception();
        return base::Error(base::ErrorKind::kInternal, "the step's hook threw");
      }
      return f();
    };
    handle = pool.spawn(std::move(held));
  } else {
    handle = pool.spawn(std::move(f));
  }
  // Named: a closure temporary in the co_await expression would not do.
  const std::function<void()> on_abort = [&handle, step] {
    handle.abort();
    // A job the abort found unstarted is dropped, and nothing is waited for.
    if (handle.started() && !handle.is_finished()) {
      base::log::target(kShardCompactorTarget)
          .info("An abort came during the compaction step {}: waiting for the step to end", step);
    }
  };
  system::async::JoinResult<R> joined = co_await system::async::join_through_abort(handle, on_abort);
  if (hook_threw && *hook_threw) std::rethrow_exception(*hook_threw);
  if (!joined.ok()) co_return base::Error(base::ErrorKind::kInternal, joined.error().to_string());
  co_return std::move(joined).value();
}

}  // namespace vorn::shard::compactor
