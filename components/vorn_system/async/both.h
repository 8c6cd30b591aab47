// Two coroutines of one task side by side, both awaited to their end.
#pragma once

#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace vorn::system::async {

namespace detail {

// What one side ended with: its value, or what it threw.
template <typename T>
struct SideEnd {
  std::optional<T> value;
  std::exception_ptr failed;
};
template <>
struct SideEnd<void> {
  std::exception_ptr failed;
};

template <typename T>
boost::asio::awaitable<SideEnd<T>> catching(boost::asio::awaitable<T> side) {
  SideEnd<T> end;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(side);
    } else {
      end.value.emplace(co_await std::move(side));
    }
  } catch (...) {
    end.failed = std::current_exception();
  }
  // Asio's co_spawn, cancelled while this side ran, would throw from its
  // own last hop, where nothing catches it: the side's end says it all.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_return end;
}

inline bool is_aborted_wait(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace detail

// Runs `first` and `second` side by side on the caller's executor and gives
// `first`'s result once both have ended. Neither is cancelled when the other
// ends: each must end by itself (two sides joined by a channel end when its
// other end goes).
//
// When a side throws, the one exception rethrown is a failure before an
// aborted wait. So an abort of the caller, which ends both sides at their
// waits, ends with the aborted-wait error as any single wait does, and not
// with Asio's "multiple exceptions" (which a task reports as a panic).
template <typename T>
boost::asio::awaitable<T> both(boost::asio::awaitable<T> first, boost::asio::awaitable<void> second) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Named, not built inside the co_await: g++ 12 mishandles temporaries there.
  boost::asio::awaitable<detail::SideEnd<T>> a_side = detail::catching(std::move(first));
  boost::asio::awaitable<detail::SideEnd<void>> b_side = detail::catching(std::move(second));
  auto ends = co_await (std::move(a_side) && std::move(b_side));
  detail::SideEnd<T>& a = std::get<0>(ends);
  detail::SideEnd<void>& b = std::get<1>(ends);
  if (a.failed && b.failed) {
    std::rethrow_exception(detail::is_aborted_wait(a.failed) ? b.failed : a.failed);
  }
  if (a.failed) std::rethrow_exception(a.failed);
  if (b.failed) std::rethrow_exception(b.failed);
  if constexpr (!std::is_void_v<T>) co_return std::move(*a.value);
}

// Every one of `sides` side by side, as `both` runs two; ends once all have
// ended. Exceptions as `both`: a failure before an aborted wait.
inline boost::asio::awaitable<void> all_of(std::vector<boost::asio::awaitable<void>> sides) {
  if (sides.empty()) co_return;
  boost::asio::awaitable<void> first = std::move(sides.front());
  sides.erase(sides.begin());
  if (sides.empty()) {
    co_await std::move(first);
    co_return;
  }
  boost::asio::awaitable<void> rest = all_of(std::move(sides));
  co_await both(std::move(first), std::move(rest));
}

}  // namespace vorn::system::async
