// One retried request of the placement client: attempts until one succeeds,
// an error that is not retryable ends it, or the budget is spent; a
// reconnection of the shared state is forced between attempts once three
// attempts have failed on one connection.
//
// Generic over the client state so that tests can script reconnections:
// `ClientT` offers `reconnect(bool force)` (a task of Result<void, Error>)
// and `timer()` (the timer of the pause after a failed reconnection).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "dwirl/future/delay.h"
#include "dwirl/future/task.h"
#include "plax_client/error.h"
#include "plax_client/slog.h"

namespace plax_client::util {

// The most attempts made on one connection before a reconnection is forced.
inline constexpr uint64_t kMaxAttemptsPerConnection = 3;

template <typename ClientT, typename Req, typename Func>
class Request {
 public:
  // The attempt's task and its output, a Result<T, Error>.
  using AttemptTask = std::invoke_result_t<Func&, const std::shared_ptr<ClientT>&, Req>;
  using Output = dwirl::future::FutureOutput<AttemptTask>;

  // `func(client, copy of req)` makes one attempt; `retry` is the budget.
  Request(Req req, Func func, std::shared_ptr<ClientT> client, uint64_t retry,
          std::chrono::milliseconds pause = std::chrono::seconds(1))
      : req_(std::move(req)), func_(std::move(func)), client_(std::move(client)), remain_(retry), pause_(pause) {}

  // Consumes the request. Lazy: the first attempt goes out at the first poll.
  dwirl::future::Task<Output> execute() && { return run(std::move(*this)); }

 private:
  static dwirl::future::Task<Output> run(Request self) {
    using detail::KeyValue;
    using detail::Level;
    using detail::slog;
    for (;;) {
      if (self.remain_ == 0) co_return Output(PLAX_OTHER_ERROR("request retry exceeds limit"));
      ++self.request_sent_;
      --self.remain_;
      slog(Level::kDebug, detail::no_fields, "request sent: {}", self.request_sent_);
      Output result = co_await self.func_(self.client_, Req(self.req_));
      if (result.ok() || !result.error().is_retryable() || self.remain_ == 0) co_return result;
      slog(Level::kError,
           [&] {
             return std::vector<KeyValue>{{"err_code", std::string(result.error().error_code().code)},
                                          {"err", result.error().debug()}};
           },
           "request failed, retry");
      slog(Level::kDebug, [&] { return std::vector<KeyValue>{{"remain", std::to_string(self.remain_)}}; },
           "reconnecting ...");
      if (self.request_sent_ < kMaxAttemptsPerConnection && self.request_sent_ < self.remain_) continue;
      slog(Level::kDebug, detail::no_fields, "(re)connecting PLAX client");
      auto reconnected = co_await self.client_->reconnect(true);
      if (reconnected.ok()) {
        self.request_sent_ = 0;
        continue;
      }
      auto paused = co_await dwirl::future::DelayFuture(self.client_->timer(),
                                                        std::chrono::steady_clock::now() + self.pause_);
      (void)paused;  // a failed timer ends the pause at once
    }
  }

  Req req_;
  Func func_;
  std::shared_ptr<ClientT> client_;
  uint64_t remain_;
  uint64_t request_sent_ = 0;
  std::chrono::milliseconds pause_;
};

template <typename ClientT, typename Req, typename Func>
Request<ClientT, Req, Func> make_request(Req req, Func func, std::shared_ptr<ClientT> client, uint64_t retry,
                                         std::chrono::milliseconds pause = std::chrono::seconds(1)) {
  return Request<ClientT, Req, Func>(std::move(req), std::move(func), std::move(client), retry, pause);
}

}  // namespace plax_client::util
