// This component's copy of the thread start wrapper, thread-name registry and
// group-properties slot. Its debug messages go to the global structured
// logger. Threads: "tso-worker" and this component's "timer".
// One of two copies on purpose, each with its own hook list, name registry and
// property slot: this one serves the placement client, vorn_system/thread/thread.h
// the status server.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "quaro_util/sys/thread_facility.h"

namespace quaro_util::sys::thread {

struct QuaroCopy {
  static void log_thread_name(uint32_t tid, const std::string& name);
  static void log_body_failure(std::string_view thread, std::string_view what);
};

using Facility = ThreadFacility<QuaroCopy>;

struct StdThreadBuildWrapper {
  // See ThreadFacility::spawn_wrapper.
  static vorn::base::Result<thread_runtime::JoinHandle> spawn_wrapper(
      thread_runtime::ThreadBuilder builder, std::function<void()> body) {
    return Facility::spawn_wrapper(std::move(builder), std::move(body));
  }
};

inline void call_thread_start_hooks() { Facility::call_thread_start_hooks(); }
inline void add_thread_name_to_map() { Facility::add_thread_name_to_map(); }
inline void remove_thread_name_from_map() { Facility::remove_thread_name_from_map(); }

}  // namespace quaro_util::sys::thread

namespace quaro_util::thread_group {

inline void set_properties(std::optional<sys::GroupProperties> p) {
  sys::thread::Facility::set_properties(std::move(p));
}
inline std::optional<sys::GroupProperties> current_properties() {
  return sys::thread::Facility::properties();
}

}  // namespace quaro_util::thread_group

namespace quaro_util {

// The calling thread's tag; see thread_runtime::tag_of_name.
inline std::optional<std::string> get_tag_from_thread_name() {
  return thread_runtime::current_thread_tag();
}

// The write-lock convention for standard reader-writer locks. std::shared_mutex
// cannot be poisoned, so this only waits for and returns the guard.
struct HandyRwLock {
  static std::unique_lock<std::shared_mutex> wl(std::shared_mutex& m) {
    return std::unique_lock<std::shared_mutex>(m);
  }
  static std::shared_lock<std::shared_mutex> rl(std::shared_mutex& m) {
    return std::shared_lock<std::shared_mutex>(m);
  }
};

}  // namespace quaro_util
