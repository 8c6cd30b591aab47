// Waits in a test for a condition that another thread makes true: polls
// `done` every 10 ms until it holds or `bound` has passed. Tests wait on a
// condition with a generous bound, never for a fixed time; the bound only
// decides how long a failing test takes to fail.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vorn::testing {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace vorn::testing
