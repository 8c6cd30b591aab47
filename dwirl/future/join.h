// `join(a, b)`: one future that polls both until both are ready and yields
// both outputs (a void output reads as std::monostate). A finished side is
// not polled again.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "dwirl/future/waker.h"

namespace dwirl::future {

namespace detail {
template <typename F>
using JoinOut = std::conditional_t<std::is_void_v<FutureOutput<F>>, std::monostate, FutureOutput<F>>;

template <typename F>
bool poll_side(F& f, std::optional<JoinOut<F>>& out, Context& cx) {
  if (out) return true;
  auto p = f.poll(cx);
  if (!p.is_ready()) return false;
  if constexpr (std::is_void_v<FutureOutput<F>>) {
    p.take();
    out.emplace();
  } else {
    out.emplace(p.take());
  }
  return true;
}
}  // namespace detail

template <Future A, Future B>
class Join {
 public:
  using Output = std::pair<detail::JoinOut<A>, detail::JoinOut<B>>;
  Join(A a, B b) : a_(std::move(a)), b_(std::move(b)) {}

  Poll<Output> poll(Context& cx) {
    const bool a = detail::poll_side(a_, ra_, cx);
    const bool b = detail::poll_side(b_, rb_, cx);
    if (!a || !b) return Pending;
    return Poll<Output>::ready(Output(std::move(*ra_), std::move(*rb_)));
  }

 private:
  A a_;
  B b_;
  std::optional<detail::JoinOut<A>> ra_;
  std::optional<detail::JoinOut<B>> rb_;
};

template <Future A, Future B>
Join<A, B> join(A a, B b) {
  return Join<A, B>(std::move(a), std::move(b));
}

}  // namespace dwirl::future
