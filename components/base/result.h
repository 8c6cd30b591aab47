// `Result<T>`: a value or an `Error`, the return type of every fallible
// library function (no exceptions cross component boundaries).
//
//   Result<Config> load(std::string_view path);
//   VORN_ASSIGN_OR_RETURN(auto cfg, load(path));
//   VORN_RETURN_IF_ERROR(check(cfg));
//
// Accessing `value()` of an error result (or `error()` of a value) is a
// programming error and aborts.
#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace vorn::base {

namespace detail {
[[noreturn]] void result_access_failure(const char* what);
}

// `E` is the error type: `Error` everywhere except in the index engine, whose
// operations fail with its own error enumeration.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  // A value is moved in once: a by-value parameter would cost a second move,
  // which for a record of several strings is a copy of each of them.
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}     // NOLINT
  Result(const T& value) : v_(std::in_place_index<0>, value) {}          // NOLINT
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, E> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check_value(); return std::get<0>(v_); }
  const T& value() const& { check_value(); return std::get<0>(v_); }
  T&& value() && { check_value(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { check_error(); return std::get<1>(v_); }
  E& error() & { check_error(); return std::get<1>(v_); }
  E&& error() && { check_error(); return std::get<1>(std::move(v_)); }

  // Adds a context message to an error; a value passes through unchanged.
  // Returns by value: a reference to the temporary it is called on would
  // dangle once bound by `auto&&` (as VORN_RETURN_IF_ERROR does).
  Result context(std::string message) &&
    requires std::is_same_v<E, Error>
  {
    if (!ok()) std::get<1>(v_).add_context(std::move(message));
    return std::move(*this);
  }

 private:
  void check_value() const { if (!ok()) detail::result_access_failure("value() of an error Result"); }
  void check_error() const { if (ok()) detail::result_access_failure("error() of a value Result"); }
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;

  Result() = default;
  Result(E error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { if (!ok()) detail::result_access_failure("value() of an error Result"); }

  const E& error() const& { check_error(); return *e_; }
  E& error() & { check_error(); return *e_; }
  E&& error() && { check_error(); return std::move(*e_); }

  Result context(std::string message) &&
    requires std::is_same_v<E, Error>
  {
    if (e_) e_->add_context(std::move(message));
    return std::move(*this);
  }

 private:
  void check_error() const { if (ok()) detail::result_access_failure("error() of a value Result"); }
  std::optional<E> e_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace vorn::base

#define VORN_CONCAT_INNER_(a, b) a##b
#define VORN_CONCAT_(a, b) VORN_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define VORN_RETURN_IF_ERROR(expr)                          \
  do {                                                      \
    auto&& vorn_status_ = (expr);                           \
    if (!vorn_status_.ok()) return std::move(vorn_status_).error(); \
  } while (0)

// Evaluates `expr` (a Result<T>); on error returns it, else binds the value.
#define VORN_ASSIGN_OR_RETURN(lhs, expr) \
  VORN_ASSIGN_OR_RETURN_IMPL_(VORN_CONCAT_(vorn_result_, __LINE__), lhs, expr)
#define VORN_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                \
  if (!tmp.ok()) return std::move(tmp).error();     \
  lhs = std::move(tmp).value()
