/*
 * Wraps pthreads: spawn packs the name and the body into a heap block, and the new thread's entry
 * function takes it over, stores the name in a thread-local and runs the body under a catch-all.
 * The name queries read that thread-local, so they answer for the calling thread alone. The two id
 * functions work out their value on a thread's first call and keep it.
 */
#include "thread_runtime/thread_runtime.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/log.h"
#include "thread_runtime/os_thread_name.h"

namespace thread_runtime {
namespace {

thread_local std::optional<std::string> t_name;

struct StartArgs {
  std::optional<std::string> name;
  std::function<void()> body;
};

void* thread_main(void* raw) {
  // Owns the block from here on, so what the body captured is destroyed on this thread, before a
  // join of it can return.
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
  t_name = std::move(args->name);
  // The full name stays in t_name; the OS gets what fits.
  if (t_name) set_os_thread_name(*t_name, OsNameCut::kPlainBytes);
  try {
    args->body();
  } catch (const std::exception& e) {
    vorn::base::log::target("thread_runtime")
        .error("thread {} ended by an exception: {}", t_name.value_or("<unnamed>"), e.what());
  } catch (...) {
    vorn::base::log::target("thread_runtime")
        .error("thread {} ended by an unknown exception", t_name.value_or("<unnamed>"));
  }
  return nullptr;
}

}  // namespace

JoinHandle& JoinHandle::operator=(JoinHandle&& o) noexcept {
  if (this != &o) {
    // Lets go of the thread held so far; overwriting its id while joinable would leave it neither
    // joined nor detached.
    detach();
    thread_ = o.thread_;
    joinable_ = o.joinable_;
    o.joinable_ = false;
  }
  return *this;
}

void JoinHandle::join() {
  if (!joinable_) return;
  // Cleared first, so a second join or the destructor's detach does not touch an id that has been
  // given up.
  joinable_ = false;
  pthread_join(thread_, nullptr);
}

void JoinHandle::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(thread_);
}

vorn::base::Result<JoinHandle> spawn(ThreadBuilder builder, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (builder.stack_size) {
    int rc = pthread_attr_setstacksize(&attr, *builder.stack_size);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return vorn::base::Error(vorn::base::ErrorKind::kInvalidInput,
                               fmt::format("invalid thread stack size {}: {}",
                                           *builder.stack_size, std::strerror(rc)));
    }
  }
  auto* args = new StartArgs{std::move(builder.name), std::move(body)};
  pthread_t t;
  int rc = pthread_create(&t, &attr, thread_main, args);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // thread_main never ran, so the block is still owned here.
    delete args;
    return vorn::base::Error(vorn::base::ErrorKind::kIo,
                             fmt::format("failed to spawn thread: {}", std::strerror(rc)));
  }
  return JoinHandle(t);
}

std::optional<std::string_view> current_thread_name() {
  if (!t_name) return std::nullopt;
  return std::string_view(*t_name);
}

// On Linux the main thread's kernel id equals the process id.
bool is_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

std::optional<std::string> current_thread_name_or_main() {
  if (t_name) return *t_name;
  if (is_main_thread()) return std::string("main");
  return std::nullopt;
}

uint64_t current_thread_id() {
  // Ids follow the order of first calls, not of thread starts. Relaxed order is enough, since only
  // uniqueness matters.
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

uint32_t os_thread_id() {
  thread_local uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return tid;
}

void fatal(std::string_view message) {
  std::fprintf(stderr, "fatal internal error: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace thread_runtime
