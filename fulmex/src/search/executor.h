// `Executor`: runs one function over a list of arguments, on the calling
// thread or on a pool of named threads, and gives the results in argument
// order or the first error.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/common/worker_pool.h"

namespace fulmex::search {

namespace detail {
// What one call gives when the function returns Result<void>.
template <typename T>
using MapItem = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

inline constexpr const char* kMappedExecutionFailed = "One of the mapped execution failed.";

template <typename T>
Result<MapItem<T>> as_item(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  if constexpr (std::is_void_v<T>) {
    return std::monostate{};
  } else {
    return std::move(r).value();
  }
}
}  // namespace detail

// Cheap to copy; copies share the pool, which stops with the last copy.
class Executor {
 public:
  // Work runs on the calling thread.
  static Executor single_thread() { return Executor(nullptr); }
  // A pool of exactly `num_threads` threads named `prefix` followed by 0,
  // 1, ...; SystemError with the pool's error text when it cannot be built.
  static Result<Executor> multi_thread(size_t num_threads, const std::string& prefix);

  bool is_multi_thread() const { return pool_ != nullptr; }
  // The pool's thread count; 1 for the single-thread form.
  size_t num_threads() const { return pool_ ? pool_->num_threads() : 1; }

  // Applies `f` (argument -> fulmex::Result<T>) to every argument and gives
  // the results in argument order (std::monostate per call for T = void).
  // Single thread: stops at the first failure. Pool: every call runs, the
  // first failure to arrive is returned. A call that throws ends without
  // result, which gives InternalError "One of the mapped execution
  // failed.". `f` and `args` are borrowed until map returns. Precondition
  // for the pool form: not called from one of the pool's own threads.
  template <typename F, typename A>
  auto map(F&& f, const std::vector<A>& args) const
      -> Result<std::vector<detail::MapItem<typename std::invoke_result_t<F&, const A&>::value_type>>>;

 private:
  explicit Executor(std::shared_ptr<common::WorkerPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<common::WorkerPool> pool_;
};

template <typename F, typename A>
auto Executor::map(F&& f, const std::vector<A>& args) const
    -> Result<std::vector<detail::MapItem<typename std::invoke_result_t<F&, const A&>::value_type>>> {
  using T = typename std::invoke_result_t<F&, const A&>::value_type;
  using Item = detail::MapItem<T>;
  std::vector<Item> out;
  if (!pool_) {
    out.reserve(args.size());
    for (const A& a : args) {
      std::optional<Result<Item>> r;
      try {
        r.emplace(detail::as_item<T>(f(a)));
      } catch (...) {
        return FulmexError::internal_error(detail::kMappedExecutionFailed);
      }
      if (!r->ok()) return std::move(*r).error();
      out.push_back(std::move(*r).value());
    }
    return out;
  }

  // The results gather here. The receiving side outlives every task, so a
  // hand-over cannot be refused; the channel is shared because a task may
  // still be leaving it when the waiter wakes up.
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<size_t, Result<Item>>> arrived;  // in arrival order
    size_t running = 0;
  };
  auto chan = std::make_shared<Channel>();
  chan->running = args.size();
  for (size_t i = 0; i < args.size(); ++i) {
    pool_->spawn([chan, i, &f, &args] {
      try {
        Result<Item> r = detail::as_item<T>(f(args[i]));
        std::lock_guard lock(chan->mu);
        chan->arrived.emplace_back(i, std::move(r));
      } catch (...) {
        // Ends without a result; the count check below reports it.
      }
      std::lock_guard lock(chan->mu);
      if (--chan->running == 0) chan->cv.notify_all();
    });
  }
  std::unique_lock lock(chan->mu);
  chan->cv.wait(lock, [&] { return chan->running == 0; });

  std::vector<std::optional<Item>> placed(args.size());
  size_t num_placed = 0;
  for (auto& [index, r] : chan->arrived) {
    if (!r.ok()) return std::move(r).error();
    placed[index].emplace(std::move(r).value());
    ++num_placed;
  }
  if (num_placed < args.size()) return FulmexError::internal_error(detail::kMappedExecutionFailed);
  out.reserve(args.size());
  for (auto& p : placed) out.push_back(std::move(*p));
  return out;
}

}  // namespace fulmex::search
