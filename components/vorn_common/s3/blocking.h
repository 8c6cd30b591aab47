// Runs a plain function on the blocking pool and resumes the awaiting
// coroutine on its own executor, so runtime threads never wait for the disk.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::common::s3 {

// `f` must not throw; whatever it captures by reference must outlive the await.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool, F f) {
  using R = std::invoke_result_t<F&>;
  // co_spawn needs a default-constructible result, which Result<T> is not.
  std::optional<R> out = co_await boost::asio::co_spawn(
      pool, [f = std::move(f)]() mutable -> boost::asio::awaitable<std::optional<R>> { co_return f(); },
      boost::asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace vorn::common::s3

namespace vorn::common::s3 {

// Runs `task` on `ex` (typically a strand) and resumes the caller on its own
// executor with the result.
template <typename T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor ex, boost::asio::awaitable<T> task) {
  auto wrap = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  std::optional<T> out = co_await boost::asio::co_spawn(ex, wrap(std::move(task)), boost::asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace vorn::common::s3
