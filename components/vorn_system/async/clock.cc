/*
 * Provides one clock that waits on real Asio timers and one that only moves a mutex-guarded
 * reading forward, without real waiting.
 */
#include "vorn_system/async/clock.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace vorn::system::async {
namespace {

class SteadyClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }

  asio::awaitable<void> sleep(Span span) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(span);
    // With use_awaitable, a cancelled wait surfaces here as a thrown system_error.
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

MonoTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

asio::awaitable<void> ManualClock::sleep(Span span) {
  // Keeps time from running backwards: a span of -5 ns is recorded as 0 and leaves now_ unchanged.
  if (span < Span::zero()) span = Span::zero();
  {
    // The lock must end before the co_await: the coroutine may resume on another thread, which
    // must not unlock this mutex.
    std::lock_guard lock(mu_);
    sleeps_.push_back(span);
    now_ += span;
  }
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

void ManualClock::advance(Span span) {
  std::lock_guard lock(mu_);
  now_ += span;
}

std::vector<Span> ManualClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace vorn::system::async
