// `Task<T>`: a lazy C++20 coroutine that a waker-driven runner polls.
//
// Nothing runs until the first `poll`. A poll resumes the coroutine until it
// either finishes (ready) or reaches a leaf that is not ready (pending). A
// leaf is any `Future` awaited inside the coroutine: it is polled with the
// current context, so it registers the waker itself, and the coroutine stays
// suspended on it until a later poll finds the leaf ready. Awaiting another
// `Task` runs it inline as a child; its leaves report to the same outermost
// poll. Control passes to the child, and back at its end, through a loop in
// the outermost poll rather than by a transfer from one frame into the next:
// g++ makes no tail call of such a transfer in a sanitizer or unoptimised
// build, and a long run of awaits that end at once (a stream's reads of
// messages already there) would grow the stack by frames each until it
// overflows.
//
// An exception leaving the coroutine body is kept and rethrown by the poll
// that finds the task finished (or by the `co_await` of a child task).
//
// Never `co_await` inside the condition of an `if` or a `switch`: g++ 12
// miscompiles it and the task's body never starts. Bind the value first
// (`bool ready = co_await leaf; if (ready) ...`, or an init statement);
// scripts/check_coroutines.sh refuses the bad form.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "dwirl/future/waker.h"

namespace dwirl::future {

template <typename T = void>
class Task;

namespace detail {

struct LeafPoll {
  // Polls the leaf once; true when it finished (value or error kept).
  virtual bool poll_leaf(Context& cx) = 0;

 protected:
  ~LeafPoll() = default;
};

// The state of one outermost poll, shared by a task and all its children.
struct PollRoot {
  Context* cx = nullptr;
  LeafPoll* leaf = nullptr;
  std::coroutine_handle<> leaf_handle;
  // Where control goes next: set by a coroutine that suspends to hand over
  // to a child, or by a child at its end for its parent; the poll's loop
  // resumes it.
  std::coroutine_handle<> next;
};

// Resumes `h`, then every coroutine control is handed over to, until one
// suspends on a leaf or the outermost ends.
inline void run_from(PollRoot& root, std::coroutine_handle<> h) {
  while (h) {
    h.resume();
    h = std::exchange(root.next, {});
  }
}

template <typename T>
struct is_task : std::false_type {};
template <typename T>
struct is_task<Task<T>> : std::true_type {};

template <typename F>
class FutureAwaiter final : public LeafPoll {
  using Out = FutureOutput<std::remove_reference_t<F>>;

 public:
  explicit FutureAwaiter(F&& f) : f_(std::forward<F>(f)) {}

  bool await_ready() const noexcept { return false; }
  template <typename P>
  bool await_suspend(std::coroutine_handle<P> h) {
    PollRoot& root = *h.promise().root();
    if (poll_leaf(*root.cx)) return false;
    root.leaf = this;
    root.leaf_handle = h;
    return true;
  }
  Out await_resume() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<Out>) return std::move(*out_);
  }
  bool poll_leaf(Context& cx) override {
    try {
      auto p = f_.poll(cx);
      if (!p.is_ready()) return false;
      if constexpr (std::is_void_v<Out>) {
        p.take();
      } else {
        out_.emplace(p.take());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
    return true;
  }

 private:
  F f_;
  std::conditional_t<std::is_void_v<Out>, bool, std::optional<Out>> out_{};
  std::exception_ptr error_;
};

class PromiseBase {
 public:
  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> h) noexcept {
      if (auto parent = h.promise().continuation_) h.promise().root()->next = parent;
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error_ = std::current_exception(); }

  PollRoot* root() { return root_; }

  template <typename U>
  Task<U>&& await_transform(Task<U>&& child) noexcept {
    return std::move(child);
  }
  template <typename F>
    requires(Future<std::remove_reference_t<F>> && !is_task<std::remove_cvref_t<F>>::value)
  FutureAwaiter<F> await_transform(F&& f) {
    return FutureAwaiter<F>(std::forward<F>(f));
  }

 protected:
  template <typename>
  friend class future::Task;
  std::coroutine_handle<> continuation_;
  PollRoot own_root_;
  PollRoot* root_ = &own_root_;
  std::exception_ptr error_;
};

template <typename T>
class Promise : public PromiseBase {
 public:
  Task<T> get_return_object();
  template <typename U>
  void return_value(U&& v) {
    value_.emplace(std::forward<U>(v));
  }
  T take_result() {
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

template <>
class Promise<void> : public PromiseBase {
 public:
  Task<void> get_return_object();
  void return_void() {}
  void take_result() {
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})), started_(other.started_) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
      started_ = other.started_;
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Destroys the coroutine frame wherever it is suspended.
  ~Task() {
    if (h_) h_.destroy();
  }

  // Runs the task as the outermost future until it finishes or a leaf is not
  // ready. Precondition: not yet finished (a finished task is never polled
  // again). Rethrows an exception that left the coroutine body.
  Poll<T> poll(Context& cx) {
    detail::PollRoot& root = *h_.promise().root_;
    root.cx = &cx;
    if (!started_) {
      started_ = true;
      detail::run_from(root, h_);
    } else if (root.leaf) {
      if (!root.leaf->poll_leaf(cx)) {
        root.cx = nullptr;
        return Pending;
      }
      auto resume_at = std::exchange(root.leaf_handle, {});
      root.leaf = nullptr;
      detail::run_from(root, resume_at);
    }
    root.cx = nullptr;
    if (!h_.done()) return Pending;
    if constexpr (std::is_void_v<T>) {
      h_.promise().take_result();
      return Poll<void>::ready();
    } else {
      return Poll<T>::ready(h_.promise().take_result());
    }
  }

  bool done() const { return h_ && h_.done(); }

  struct ChildAwaiter {
    Handle child;
    bool await_ready() const noexcept { return false; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> parent) noexcept {
      auto& cp = child.promise();
      cp.root_ = parent.promise().root();
      cp.continuation_ = parent;
      cp.root_->next = child;
    }
    T await_resume() { return child.promise().take_result(); }
  };

  // Awaiting a task inside another task runs it as a child of the same poll.
  ChildAwaiter operator co_await() && noexcept {
    started_ = true;
    return ChildAwaiter{h_};
  }

 private:
  friend class detail::Promise<T>;
  explicit Task(Handle h) : h_(h) {}
  Handle h_;
  bool started_ = false;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace dwirl::future
