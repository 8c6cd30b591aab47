// Bridges between dwirl futures and the Asio runtime.
//
// - `await_asio(executor, awaitable)` and `asio_op<Args...>(initiation)` are
//   futures: awaited inside a dwirl `Task`, they start the Asio work on first
//   poll and wake the task's waker from the completion handler.
// - `make_joinable(future)` splits a future into the future to spawn on a pool
//   and a `JoinHandle` whose `async_join` completes on the Asio side (for
//   example `co_await handle.async_join(asio::use_awaitable)`) with the
//   future's output, or with an exception when the future threw or was
//   dropped unfinished (a pool released with the task still queued).
//   The handler's executor (its io_context) must outlive a pending join.
// - `async_poll_future(future, token)` and `await_future(future)` go the
//   other way without a pool: the future is polled on the awaiting
//   coroutine's executor, and its waker posts the next poll there.
#pragma once

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>

#include "dwirl/future/waker.h"

namespace dwirl::future {

namespace detail {

template <typename... A>
struct OpOutput {
  using type = std::tuple<A...>;
};
template <typename A>
struct OpOutput<A> {
  using type = A;
};

// One result handed from a completion to a poller, with the poller's waker.
template <typename T>
class CompletionSlot {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;

  void complete(std::exception_ptr error, std::optional<Value> value) {
    Waker waker;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      error_ = error;
      value_ = std::move(value);
      waker = std::move(waker_);
    }
    std::move(waker).wake();
  }

  // Ready with the result once completed (rethrowing a failure); otherwise
  // keeps the context's waker and answers pending.
  Poll<T> poll(Context& cx) {
    std::unique_lock lock(mu_);
    if (!done_) {
      if (waker_.empty() || !waker_.will_wake(cx.waker())) waker_ = cx.waker();
      return Pending;
    }
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    if constexpr (std::is_void_v<T>) {
      return Poll<void>::ready();
    } else {
      return Poll<T>::ready(std::move(*value_));
    }
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  std::exception_ptr error_;
  std::optional<Value> value_;
  Waker waker_;
};

}  // namespace detail

// A future over an Asio coroutine: spawns it on `executor` at the first poll.
template <typename T, typename Executor>
class AsioAwait {
 public:
  AsioAwait(Executor ex, boost::asio::awaitable<T> aw)
      : ex_(std::move(ex)), aw_(std::move(aw)), slot_(std::make_shared<detail::CompletionSlot<T>>()) {}

  Poll<T> poll(Context& cx) {
    if (aw_) {
      auto aw = std::move(*aw_);
      aw_.reset();
      if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(ex_, std::move(aw), [slot = slot_](std::exception_ptr e) {
          slot->complete(e, true);
        });
      } else {
        boost::asio::co_spawn(ex_, std::move(aw), [slot = slot_](std::exception_ptr e, T v) {
          slot->complete(e, std::move(v));
        });
      }
    }
    return slot_->poll(cx);
  }

 private:
  Executor ex_;
  std::optional<boost::asio::awaitable<T>> aw_;
  std::shared_ptr<detail::CompletionSlot<T>> slot_;
};

template <typename Executor, typename T>
AsioAwait<T, Executor> await_asio(Executor ex, boost::asio::awaitable<T> aw) {
  return AsioAwait<T, Executor>(std::move(ex), std::move(aw));
}

// A future over one Asio asynchronous operation: `initiation(handler)` is
// called at the first poll and must start the operation with `handler`, whose
// call with `Args...` completes the future. Output: the one argument, or a
// tuple of all of them.
template <typename Initiation, typename... Args>
class AsioOp {
 public:
  using Output = typename detail::OpOutput<Args...>::type;

  struct Handler {
    std::shared_ptr<detail::CompletionSlot<Output>> slot;
    void operator()(Args... args) { slot->complete(nullptr, Output(std::move(args)...)); }
  };

  explicit AsioOp(Initiation init)
      : init_(std::move(init)), slot_(std::make_shared<detail::CompletionSlot<Output>>()) {}

  Poll<Output> poll(Context& cx) {
    if (init_) {
      auto init = std::move(*init_);
      init_.reset();
      init(Handler{slot_});
    }
    return slot_->poll(cx);
  }

 private:
  std::optional<Initiation> init_;
  std::shared_ptr<detail::CompletionSlot<Output>> slot_;
};

template <typename... Args, typename Initiation>
AsioOp<Initiation, Args...> asio_op(Initiation init) {
  static_assert(sizeof...(Args) >= 1, "name the completion's argument types");
  return AsioOp<Initiation, Args...>(std::move(init));
}

// Raised on the Asio side when the joined future was dropped unfinished.
class TaskDropped : public std::runtime_error {
 public:
  TaskDropped() : std::runtime_error("dwirl task was dropped before it finished") {}
};

namespace detail {

template <typename T>
struct JoinState {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  using Waiter = std::function<void(std::exception_ptr, std::optional<Value>)>;

  std::mutex mu;
  bool done = false;
  std::exception_ptr error;
  std::optional<Value> value;
  Waiter waiter;

  void finish(std::exception_ptr e, std::optional<Value> v) {
    Waiter w;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      if (!waiter) {
        error = e;
        value = std::move(v);
        return;
      }
      w = std::move(waiter);
    }
    w(e, std::move(v));
  }
  void wait(Waiter w) {
    std::unique_lock lock(mu);
    if (!done) {
      waiter = std::move(w);
      return;
    }
    auto e = error;
    auto v = std::move(value);
    lock.unlock();
    w(e, std::move(v));
  }
};

}  // namespace detail

template <typename T>
class JoinHandle {
 public:
  using Value = typename detail::JoinState<T>::Value;
  using Signature = std::conditional_t<std::is_void_v<T>, void(std::exception_ptr),
                                       void(std::exception_ptr, Value)>;

  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : state_(std::move(s)) {}

  // Completes `token` once with the future's output (on the handler's
  // associated executor). Call at most once. `T` must be default-constructible
  // so that a failure can still pass a value beside its exception.
  template <typename Token>
  auto async_join(Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [state = state_](auto handler) {
          using H = std::decay_t<decltype(handler)>;
          auto ex = boost::asio::get_associated_executor(handler);
          auto work = boost::asio::make_work_guard(ex);
          auto hp = std::make_shared<H>(std::move(handler));
          // The work guard travels with the posted handler and ends on the
          // waiter's executor: released here, after the post, it could touch
          // a runtime that the resumed waiter has already torn down.
          state->wait([hp, ex, work](std::exception_ptr e, std::optional<Value> v) mutable {
            boost::asio::post(ex, [hp, e, v = std::move(v), work = std::move(work)]() mutable {
              if constexpr (std::is_void_v<T>) {
                (*hp)(e);
              } else {
                (*hp)(e, v ? std::move(*v) : Value{});
              }
              work.reset();
            });
          });
        },
        token);
  }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

// The spawnable half of `make_joinable`: polls the inner future and hands its
// output (or its exception) to the join handle.
template <Future F>
class Joinable {
  using T = FutureOutput<F>;

 public:
  Joinable(F f, std::shared_ptr<detail::JoinState<T>> s) : f_(std::move(f)), state_(std::move(s)) {}
  Joinable(Joinable&&) noexcept = default;
  Joinable& operator=(Joinable&&) noexcept = default;
  ~Joinable() {
    if (state_) {
      try {
        state_->finish(std::make_exception_ptr(TaskDropped()), std::nullopt);
      } catch (...) {
        // A completion that cannot be posted any more has nobody to tell.
      }
    }
  }

  Poll<void> poll(Context& cx) {
    try {
      auto p = f_.poll(cx);
      if (p.is_pending()) return Pending;
      if constexpr (std::is_void_v<T>) {
        p.take();
        std::exchange(state_, nullptr)->finish(nullptr, true);
      } else {
        std::exchange(state_, nullptr)->finish(nullptr, p.take());
      }
    } catch (...) {
      std::exchange(state_, nullptr)->finish(std::current_exception(), std::nullopt);
    }
    return Poll<void>::ready();
  }

 private:
  F f_;
  std::shared_ptr<detail::JoinState<T>> state_;
};

template <Future F>
std::pair<Joinable<F>, JoinHandle<FutureOutput<F>>> make_joinable(F f) {
  auto state = std::make_shared<detail::JoinState<FutureOutput<F>>>();
  return {Joinable<F>(std::move(f), state), JoinHandle<FutureOutput<F>>(state)};
}

namespace detail {

// One future polled on an Asio executor until it is ready. The state is
// shared by the posted polls and every waker clone. The executor may run
// several threads, so `state_` keeps polls from overlapping: a wake during a
// poll marks it notified, and that poll posts the next one when it ends
// pending. The future and the handler are touched only inside a poll.
template <Future F, typename Handler, typename Executor>
class PolledFuture : public std::enable_shared_from_this<PolledFuture<F, Handler, Executor>> {
  using T = FutureOutput<F>;
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  using Self = PolledFuture<F, Handler, Executor>;
  using Ptr = std::shared_ptr<Self>;

  enum State : int { kIdle, kScheduled, kRunning, kNotified, kDone };

 public:
  PolledFuture(F f, Handler h, Executor ex)
      : f_(std::move(f)), handler_(std::move(h)), ex_(ex), work_(boost::asio::make_work_guard(ex)) {}

  // Posts a poll when none is posted or running; marks a running one.
  void schedule() {
    int s = state_.load(std::memory_order_acquire);
    for (;;) {
      if (s == kIdle) {
        if (state_.compare_exchange_weak(s, kScheduled, std::memory_order_acq_rel)) {
          post();
          return;
        }
      } else if (s == kRunning) {
        if (state_.compare_exchange_weak(s, kNotified, std::memory_order_acq_rel)) return;
      } else {
        return;  // already scheduled, notified or done
      }
    }
  }

 private:
  static Waker make_waker(const Ptr& self) { return Waker::from_raw(RawWaker{new Ptr(self), &kVTable}); }
  static RawWaker clone(const void* d) { return RawWaker{new Ptr(*static_cast<const Ptr*>(d)), &kVTable}; }
  static void wake(const void* d) {
    wake_by_ref(d);
    drop(d);
  }
  static void wake_by_ref(const void* d) { (*static_cast<const Ptr*>(d))->schedule(); }
  static void drop(const void* d) { delete static_cast<const Ptr*>(d); }
  static constexpr RawWakerVTable kVTable{&clone, &wake, &wake_by_ref, &drop};

  void post() {
    boost::asio::post(ex_, [self = this->shared_from_this()] { self->poll_once(); });
  }

  void poll_once() {
    state_.store(kRunning, std::memory_order_release);
    std::exception_ptr error;
    std::optional<Value> value;
    {
      const Waker waker = make_waker(this->shared_from_this());
      Context cx(waker);
      try {
        auto p = f_->poll(cx);
        if (p.is_pending()) {
          int s = kRunning;
          if (!state_.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel)) {
            // Woken during the poll: poll again, after whatever else waits.
            state_.store(kScheduled, std::memory_order_release);
            post();
          }
          return;
        }
        if constexpr (std::is_void_v<T>) {
          p.take();
          value.emplace(true);
        } else {
          value.emplace(p.take());
        }
      } catch (...) {
        error = std::current_exception();
      }
    }
    state_.store(kDone, std::memory_order_release);
    // The future goes first: it drops the wakers it kept, which point here.
    f_.reset();
    auto handler = std::move(*handler_);
    handler_.reset();
    work_.reset();
    std::move(handler)(error, std::move(value));
  }

  std::optional<F> f_;
  std::optional<Handler> handler_;
  Executor ex_;
  boost::asio::executor_work_guard<Executor> work_;
  std::atomic<int> state_{kIdle};
};

}  // namespace detail

// Polls `f` on the executor associated with `token`'s handler and completes
// it with (error, output): the exception the future threw, or its output (a
// void output reads as `true`). The first poll is posted, never inline.
// A future that never becomes ready keeps the handler (and the executor's
// work) for as long as something holds its waker.
template <Future F, typename Token>
auto async_poll_future(F f, Token&& token) {
  using T = FutureOutput<F>;
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  return boost::asio::async_initiate<Token, void(std::exception_ptr, std::optional<Value>)>(
      [](auto handler, F fut) {
        using H = std::decay_t<decltype(handler)>;
        auto ex = boost::asio::get_associated_executor(handler);
        using Ex = decltype(ex);
        auto state = std::make_shared<detail::PolledFuture<F, H, Ex>>(std::move(fut), std::move(handler), ex);
        state->schedule();
      },
      token, std::move(f));
}

// `co_await await_future(task)` inside an Asio coroutine: the future's
// output, or the exception it threw.
template <Future F>
boost::asio::awaitable<FutureOutput<F>> await_future(F f) {
  auto out = co_await async_poll_future(std::move(f), boost::asio::use_awaitable);
  if constexpr (std::is_void_v<FutureOutput<F>>) {
    co_return;
  } else {
    co_return std::move(*out);
  }
}

}  // namespace dwirl::future
