// A function-local static that is never destroyed. A thread may still run
// while the process exits (an index's detached meta-file watcher, say), and
// it would then use a static whose destructor has run. Use it for the
// readers and tables such threads reach:
//
//   static const auto& record = base::never_destroyed(json::Record<X>("X")...);
//
// The value stays reachable from the static, so leak checkers keep quiet.
#pragma once

#include <utility>

namespace vorn::base {

template <typename T>
const T& never_destroyed(T value) {
  return *new T(std::move(value));
}

}  // namespace vorn::base
