// Test helpers for coroutines whose result (a Result<T>) has no default value,
// which co_spawn needs: the result travels inside an optional. `Runtime` is
// the test runtime (testing/runtime), which the test includes itself.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <boost/asio/cancellation_signal.hpp>

namespace vorn::status_server::profile::test {

template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// The task's result, or none when it did not end within `bound`.
template <typename Runtime, typename T>
std::optional<T> run(Runtime& rt, boost::asio::awaitable<T> a,
                     std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto r = rt.run(boxed(std::move(a)), bound);
  if (!r.has_value() || !r->has_value()) return std::nullopt;
  return std::move(**r);
}

template <typename Runtime, typename T>
std::future<std::optional<T>> spawn(Runtime& rt, boost::asio::awaitable<T> a,
                                    boost::asio::cancellation_signal& sig) {
  return rt.spawn(boxed(std::move(a)), sig);
}

}  // namespace vorn::status_server::profile::test
