// The error of the allocator profiling controls.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace quaro_alloc {

class ProfError {
 public:
  struct MemProfilingNotEnabled {};
  struct IoError {
    int code;  // the error number, 0 when not from the platform
    vorn::base::ErrorKind kind;
    std::string message;
  };
  struct JemallocError {
    std::string message;
  };
  struct PathEncodingError {
    std::string path;  // raw bytes, not necessarily UTF-8
  };
  struct PathWithNulError {
    size_t position;  // of the first 0 byte
    std::string path;
  };
  using Variant =
      std::variant<MemProfilingNotEnabled, IoError, JemallocError, PathEncodingError, PathWithNulError>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  ProfError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: one of the variants

  const Variant& variant() const { return v_; }

  // "mem-profiling was not enabled", "io error occurred {}", "jemalloc error {}",
  // "Dump target path {} is not unicode encoding" (path quoted, bad bytes
  // escaped), "Dump target path {} contain an internal 0 byte" with
  // "NulError(pos, [b, ...])".
  std::string to_string() const;

 private:
  Variant v_;
};

}  // namespace quaro_alloc
