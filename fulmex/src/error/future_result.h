// A one-shot result of work that runs on another thread.
//
//   auto [result, producer] = FutureResult<void>::create("One of the callback panicked.");
//   std::thread([p = std::move(producer)]() mutable { work(); std::move(p).complete({}); }).detach();
//   fulmex::Result<void> r = std::move(result).wait();
//
// The producer completes the result at most once, possibly before anybody
// waits. If the producer is destroyed without completing (its thread failed
// or never ran), waiting gives SystemError with the failure text fixed at
// creation. Both sides may live on different threads; neither is copyable.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "fulmex/src/error/fulmex_error.h"

namespace fulmex {

namespace detail {

template <typename T>
struct FutureResultState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> result;
  bool producer_gone = false;
};

}  // namespace detail

template <typename T>
class ResultProducer;

template <typename T>
class FutureResult {
 public:
  // A result and the producer side that completes it.
  static std::pair<FutureResult, ResultProducer<T>> create(std::string failure_text) {
    auto state = std::make_shared<detail::FutureResultState<T>>();
    return {FutureResult(state, std::move(failure_text)), ResultProducer<T>(state)};
  }

  FutureResult(FutureResult&&) noexcept = default;
  FutureResult& operator=(FutureResult&&) noexcept = default;
  FutureResult(const FutureResult&) = delete;
  FutureResult& operator=(const FutureResult&) = delete;

  // Blocks until the producer completed or was destroyed; gives its result,
  // or SystemError with the failure text when it was never completed. A
  // result is waited on once: waiting again (on the moved-from object)
  // gives the SystemError at once.
  Result<T> wait() && {
    auto state = std::move(state_);
    if (!state) return FulmexError::system_error(failure_text_);
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->result.has_value() || state->producer_gone; });
    if (state->result) return std::move(*state->result);
    return FulmexError::system_error(failure_text_);
  }

 private:
  FutureResult(std::shared_ptr<detail::FutureResultState<T>> state, std::string failure_text)
      : state_(std::move(state)), failure_text_(std::move(failure_text)) {}

  std::shared_ptr<detail::FutureResultState<T>> state_;
  std::string failure_text_;
};

template <typename T>
class ResultProducer {
 public:
  ResultProducer(ResultProducer&&) noexcept = default;
  ResultProducer& operator=(ResultProducer&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ResultProducer(const ResultProducer&) = delete;
  ResultProducer& operator=(const ResultProducer&) = delete;
  ~ResultProducer() { abandon(); }

  // Completes the result with `result` (a value, or an error). Consumes the
  // producer, so a result is completed at most once; completing a moved-from
  // producer does nothing.
  void complete(Result<T> result) && {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mu);
    state->result.emplace(std::move(result));
    state->cv.notify_all();
  }

 private:
  friend class FutureResult<T>;
  explicit ResultProducer(std::shared_ptr<detail::FutureResultState<T>> state)
      : state_(std::move(state)) {}

  void abandon() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->producer_gone = true;
      state_->cv.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::FutureResultState<T>> state_;
};

}  // namespace fulmex
