// `ThreadPool`: a fixed set of named threads serving one job queue. Shared
// by its executors; stops when the last holder lets go.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace fulmex::search {

class ThreadPool {
 public:
  // Starts `num_threads` (at least 1) threads named `prefix` + index from 0;
  // the operating system sees the first 15 bytes of a name. Fails with the
  // start error's text; threads already started are stopped.
  static vorn::base::Result<std::shared_ptr<ThreadPool>, std::string> start(size_t num_threads,
                                                                            const std::string& prefix);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Runs the queued jobs, then joins the threads; a pool thread that drops
  // the last holder is detached instead of joining itself.
  ~ThreadPool();

  // Queues a job. Jobs must not throw: an escaping exception is swallowed
  // so that it cannot end the thread.
  void spawn(std::function<void()> job);

  size_t num_threads() const { return threads_.size(); }
  // The full name a pool gave the calling thread; empty elsewhere.
  static const std::string& current_thread_name();

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;  // guarded by mu
    bool closing = false;                    // guarded by mu
  };
  explicit ThreadPool(std::shared_ptr<Queue> q) : queue_(std::move(q)) {}
  static void serve(std::shared_ptr<Queue> queue, std::string name);

  std::shared_ptr<Queue> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace fulmex::search
