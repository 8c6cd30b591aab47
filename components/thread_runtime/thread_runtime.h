// The thread runtime: starts named threads with a chosen stack size and keeps
// each thread's full name (the operating system keeps only 15 bytes of it).
// Every thread started here has a process-unique 64-bit id.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace thread_runtime {

// How to start a thread: its name (none when absent) and its stack size in
// bytes (the platform default when absent).
struct ThreadBuilder {
  std::optional<std::string> name;
  std::optional<size_t> stack_size;

  ThreadBuilder& with_name(std::string n) { name = std::move(n); return *this; }
  ThreadBuilder& with_stack_size(size_t s) { stack_size = s; return *this; }
};

// The handle of a started thread. Releasing a joinable handle detaches the
// thread (it never stops the process, unlike std::thread).
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(pthread_t t) : thread_(t), joinable_(true) {}
  JoinHandle(JoinHandle&& o) noexcept : thread_(o.thread_), joinable_(o.joinable_) { o.joinable_ = false; }
  JoinHandle& operator=(JoinHandle&& o) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { detach(); }

  bool joinable() const { return joinable_; }
  // Waits for the thread to end. Precondition: joinable, and not the calling thread.
  void join();
  void detach();

 private:
  pthread_t thread_{};
  bool joinable_ = false;
};

// Starts a thread that runs `body`. An exception escaping `body` is caught
// and logged; the thread then ends normally. Fails with the error number of
// the platform call when the thread cannot be started.
vorn::base::Result<JoinHandle> spawn(ThreadBuilder builder, std::function<void()> body);

// The name the calling thread was started with; none for a thread started
// without one and for threads not started here (the main thread included).
// The view stays valid until the calling thread ends.
std::optional<std::string_view> current_thread_name();

// True on the process's main thread.
bool is_main_thread();

// The stored name, or "main" on an unnamed main thread; none otherwise.
std::optional<std::string> current_thread_name_or_main();

// Process-unique id of the calling thread; never reused within the process.
uint64_t current_thread_id();

// The operating system's id of the calling thread.
uint32_t os_thread_id();

// A broken internal invariant: prints the message and stops the process.
[[noreturn]] void fatal(std::string_view message);

}  // namespace thread_runtime
