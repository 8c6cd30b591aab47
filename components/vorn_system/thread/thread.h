// This component's copy of the thread start wrapper, thread-name registry and
// group-properties slot (its own state; same behaviour as quaro_util's). Its
// debug messages go to the log target "vorn_system::system_mod::thread".
// Thread started through it: this component's "timer".
// One of two copies on purpose, each with its own hook list, name registry and
// property slot: this one serves the status server, quaro_util/sys/thread.h the
// placement client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quaro_util/sys/thread_facility.h"

namespace vorn::system::thread {

struct VornCopy {
  static void log_thread_name(uint32_t tid, const std::string& name);
  static void log_body_failure(std::string_view thread, std::string_view what);
};

using Facility = quaro_util::sys::ThreadFacility<VornCopy>;
using quaro_util::sys::GroupProperties;
using thread_runtime::JoinHandle;
using thread_runtime::ThreadBuilder;

struct StdThreadBuildWrapper {
  // See ThreadFacility::spawn_wrapper.
  static base::Result<JoinHandle> spawn_wrapper(ThreadBuilder builder, std::function<void()> body) {
    return Facility::spawn_wrapper(std::move(builder), std::move(body));
  }
};

inline void call_thread_start_hooks() { Facility::call_thread_start_hooks(); }
inline void add_thread_name_to_map() { Facility::add_thread_name_to_map(); }
inline void remove_thread_name_from_map() { Facility::remove_thread_name_from_map(); }

}  // namespace vorn::system::thread

namespace vorn::system::thread_group {

inline void set_properties(std::optional<thread::GroupProperties> p) {
  thread::Facility::set_properties(std::move(p));
}
inline std::optional<thread::GroupProperties> current_properties() {
  return thread::Facility::properties();
}

}  // namespace vorn::system::thread_group

namespace vorn::system {

// The calling thread's tag (text after the last "::" of its name).
inline std::optional<std::string> get_tag_from_thread_name() {
  return thread_runtime::current_thread_tag();
}

}  // namespace vorn::system
