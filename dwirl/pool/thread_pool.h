// The pool handle: a `Remote` on the core and the worker threads' handles.
// Releasing it shuts the pool down: the shutdown flag is set, every sleeper is
// woken, the workers drain the queues (queued tasks are released unrun) and
// are joined, except the calling thread when a task of this pool releases it.
#pragma once

#include <pthread.h>

#include <mutex>
#include <vector>

#include "base/result.h"
#include "dwirl/future/asio_bridge.h"
#include "dwirl/pool/queue_core.h"

namespace dwirl::pool {

class ThreadPool {
 public:
  ThreadPool(Remote remote, std::vector<pthread_t> threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Shuts down if `shutdown` was not called; a join failure is logged.
  ~ThreadPool();

  // Spawns `f` from outside the pool (or from another pool's worker).
  template <future::Future F>
  void spawn(F f) const {
    remote_.spawn(std::move(f));
  }
  // Spawns `f` and returns a handle the Asio side can await its output on.
  template <future::Future F>
  future::JoinHandle<future::FutureOutput<F>> spawn_joinable(F f) const {
    auto [job, handle] = future::make_joinable(std::move(f));
    remote_.spawn(std::move(job));
    return std::move(handle);
  }

  // Precondition: not shut down yet.
  const Remote& remote() const { return remote_; }

  // Performs the shutdown now; later calls (and the destructor) do nothing.
  // Not to be called from two threads at once.
  // Fails with "failed to join thread: {}" when the system refuses a join.
  vorn::base::Status shutdown();

 private:
  Remote remote_;
  std::mutex threads_mu_;
  std::vector<pthread_t> threads_;
  bool shut_down_ = false;
};

}  // namespace dwirl::pool
