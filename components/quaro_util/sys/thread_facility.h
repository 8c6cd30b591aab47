// The thread start wrapper, thread-name registry, start hooks and
// group-properties slot, written once and instantiated per component: each
// instantiation (`Copy`) has its own hook list, registry and slot.
//
// `Copy` supplies
//   static void log_thread_name(uint32_t tid, const std::string& name);
//     the debug message "tid {} thread name is {}" in the copy's log channel;
//   static void log_body_failure(std::string_view thread, std::string_view what);
//     an error line for a body that ended by an exception.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "quaro_alloc/thread_memory.h"
#include "thread_runtime/thread_runtime.h"
#include "thread_runtime/thread_tag.h"

namespace quaro_util::sys {

// A shared reference to one small group-wide value, handed from a creating
// thread to the threads it starts. Opaque here.
using GroupProperties = std::shared_ptr<const void>;

template <typename Copy>
class ThreadFacility {
 public:
  // Appends a start hook; hooks must not use the hook list themselves.
  static void add_thread_start_hook(std::function<void()> hook) {
    std::lock_guard lock(hooks().mu);
    hooks().list.push_back(std::move(hook));
  }

  // Calls every hook in insertion order under the list's lock.
  static void call_thread_start_hooks() {
    std::lock_guard lock(hooks().mu);
    for (const auto& h : hooks().list) h();
  }

  // Records the calling thread's OS id with its name (or "main"); an unnamed
  // non-main thread is not recorded. Replaces an entry of the same id.
  static void add_thread_name_to_map() {
    std::optional<std::string> name = thread_runtime::current_thread_name_or_main();
    if (!name) return;
    uint32_t tid = thread_runtime::os_thread_id();
    record_thread_name(tid, *name);
    Copy::log_thread_name(tid, *name);
  }

  // The registry step of add_thread_name_to_map: puts `tid` with `name`,
  // replacing the name of an entry with this id.
  static void record_thread_name(uint32_t tid, const std::string& name) {
    std::lock_guard lock(names().mu);
    names().map.insert_or_assign(tid, name);
  }

  // Removes the calling thread's entry, whatever name it holds.
  static void remove_thread_name_from_map() {
    uint32_t tid = thread_runtime::os_thread_id();
    std::lock_guard lock(names().mu);
    names().map.erase(tid);
  }

  // A copy of the registry (diagnostics and tests).
  static std::map<uint32_t, std::string> thread_name_map_snapshot() {
    std::lock_guard lock(names().mu);
    return names().map;
  }

  // Replaces the calling thread's group properties; the old share is released.
  static void set_properties(std::optional<GroupProperties> props) { slot() = std::move(props); }

  // A copy of the calling thread's group properties (one more share).
  static std::optional<GroupProperties> properties() { return slot(); }

  // Starts a thread that runs the start steps, `body` and the end steps; the
  // end steps also run when `body` throws (the exception stops there).
  static vorn::base::Result<thread_runtime::JoinHandle> spawn_wrapper(
      thread_runtime::ThreadBuilder builder, std::function<void()> body) {
    return thread_runtime::spawn(std::move(builder), [body = std::move(body)]() mutable {
      call_thread_start_hooks();
      quaro_alloc::add_thread_memory_accessor();
      if (!quaro_alloc::thread_allocate_exclusive_arena().ok()) {
        thread_runtime::fatal("failed to allocate an exclusive arena for a wrapped thread");
      }
      add_thread_name_to_map();
      try {
        body();
      } catch (const std::exception& e) {
        Copy::log_body_failure(thread_runtime::current_thread_name().value_or("<unnamed>"), e.what());
      } catch (...) {
        Copy::log_body_failure(thread_runtime::current_thread_name().value_or("<unnamed>"),
                               "unknown exception");
      }
      remove_thread_name_from_map();
      quaro_alloc::remove_thread_memory_accessor();
    });
  }

 private:
  struct Hooks {
    std::mutex mu;
    std::vector<std::function<void()>> list;
  };
  struct Names {
    std::mutex mu;
    std::map<uint32_t, std::string> map;
  };
  // Never destroyed: detached wrapped threads may use them during exit.
  static Hooks& hooks() {
    static auto* h = new Hooks();
    return *h;
  }
  static Names& names() {
    static auto* n = new Names();
    return *n;
  }
  static std::optional<GroupProperties>& slot() {
    thread_local std::optional<GroupProperties> s;
    return s;
  }
};

}  // namespace quaro_util::sys
