// A fixed pool of named threads running move-only jobs in the order they
// were handed in (with one thread: strictly one after the other). The
// segment updater uses one pool of one thread for its tasks and one for its
// merges; the search executor shares one among its copies.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

namespace fulmex::common {

class WorkerPool {
 public:
  // Gets every exception that escapes a job; the thread then serves the
  // next job. Runs on the pool thread; must not throw.
  using FailureHandler = std::function<void(std::exception_ptr)>;

  // Starts `num_threads` threads, thread i named `name_of(i)` (the operating
  // system sees the first 15 bytes). Fails with the start error's text when
  // a thread cannot be started; the threads already started are stopped.
  static vorn::base::Result<std::unique_ptr<WorkerPool>, std::string> start(
      size_t num_threads, const std::function<std::string(size_t)>& name_of,
      FailureHandler on_failure = nullptr);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Lets the queued jobs run, then joins the threads. Called on one of the
  // pool's own threads (a job released the pool's last owner), that thread
  // is detached instead of joined and ends after the queue is drained.
  ~WorkerPool();

  // Queues `job` (a callable taking no arguments; may be move-only).
  template <typename F>
  void spawn(F&& job) {
    push(std::make_unique<JobImpl<std::decay_t<F>>>(std::forward<F>(job)));
  }

  size_t num_threads() const { return threads_.size(); }

  // The full name given to the calling thread by a pool, empty elsewhere.
  static const std::string& current_thread_name();

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct JobImpl final : Job {
    explicit JobImpl(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::unique_ptr<Job>> jobs;  // guarded by mu
    bool closing = false;                   // guarded by mu
    FailureHandler on_failure;
  };

  explicit WorkerPool(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  void push(std::unique_ptr<Job> job);
  static void serve(std::shared_ptr<Queue> queue, std::string name);

  std::shared_ptr<Queue> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace fulmex::common
