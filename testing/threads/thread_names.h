// The threads of this process as the kernel names them, for tests that check
// which threads a component starts and that it joins them again.
//
// Linux keeps 15 bytes of a thread's name, so every name and prefix here is
// the cut name the kernel shows ("thrd-fulmex-in0", not the full
// "thrd-fulmex-index0"); a longer one could never match, and is reported as a
// failure of the calling test instead of quietly counting nothing.
//
// A thread that was just joined can still be listed for a moment: the joiner
// returns once the kernel clears the thread's id, a little before the thread
// leaves /proc/self/task. So a test that a thread is gone waits for it
// (wait_threads_named), it never reads the list once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::testing {

// Long enough for a joined thread to leave the list on a loaded machine; it
// only decides how long a failing test takes to fail.
inline constexpr std::chrono::milliseconds kThreadWaitBound = std::chrono::seconds(30);

// The names of this process's threads now that start with `prefix` ("" keeps
// every thread), sorted, one entry per thread.
std::vector<std::string> thread_names(std::string_view prefix = {});

// How many of this process's threads carry exactly `name` now.
std::size_t threads_named(std::string_view name);

// Polls until exactly `count` threads carry `name`, for at most `bound`. The
// failure says how many were last seen and lists the process's threads.
::testing::AssertionResult wait_threads_named(std::string_view name, std::size_t count,
                                              std::chrono::milliseconds bound = kThreadWaitBound);

// As wait_threads_named, for the threads whose names start with `prefix` (""
// counts every thread of the process).
::testing::AssertionResult wait_threads_with_prefix(std::string_view prefix, std::size_t count,
                                                    std::chrono::milliseconds bound = kThreadWaitBound);

// The threads of this process at one moment, so that a test can wait later
// for every thread started since then to end, named or not. Thread ids are
// compared, so a thread that was still leaving when the snapshot was taken
// does not skew the count.
class ThreadSnapshot {
 public:
  // Takes the list now; a list that cannot be read fails the calling test.
  ThreadSnapshot();

  // How many threads run now that the snapshot did not hold.
  std::size_t started_since() const;

  // Polls until no thread runs that the snapshot did not hold, for at most
  // `bound`; the failure names the threads that were left.
  ::testing::AssertionResult wait_started_since_gone(std::chrono::milliseconds bound = kThreadWaitBound) const;

 private:
  std::vector<int> ids_;  // sorted
};

}  // namespace vorn::testing
