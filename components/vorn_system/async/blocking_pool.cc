/*
 * Runs jobs from one queue on a fixed set of threads, with the queue, the stop flag and changes to
 * the running count guarded by one mutex. A job is called with true on a pool thread, or with
 * false when it will not run. Closing takes two steps: begin_close raises the flag and empties the
 * queue, then join_when_idle waits for the count to reach zero and joins the threads.
 */
#include "vorn_system/async/blocking_pool.h"

#include <cstdlib>

namespace vorn::system::async {

base::Result<std::unique_ptr<BlockingPool>> BlockingPool::start(size_t threads, std::string name) {
  if (threads == 0) std::abort();
  std::unique_ptr<BlockingPool> pool(new BlockingPool());
  for (size_t i = 0; i < threads; ++i) {
    std::string thread_name = name + "-" + std::to_string(i);
    auto t = thread_runtime::spawn(thread_runtime::ThreadBuilder().with_name(thread_name),
                                   [p = pool.get()] { p->work(); });
    if (!t.ok()) {
      // The destructor stops and joins the threads already running.
      return std::move(t).error().context("Failed to start blocking pool thread " + thread_name);
    }
    pool->threads_.push_back(std::move(t).value());
    ++pool->thread_count_;
  }
  return pool;
}

BlockingPool::~BlockingPool() { close(); }

void BlockingPool::submit(Job job) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      cv_.notify_one();
      return;
    }
  }
  // Called on the submitting thread after the lock is released, so a job that calls back into the
  // pool does not deadlock on mu_.
  job(false);
}

void BlockingPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // begin_close sets the flag and empties the queue under one hold of the lock, so a thread
      // leaving here strands no job.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      running_.fetch_add(1, std::memory_order_relaxed);
    }
    job(true);
    bool closing = false;
    {
      std::lock_guard lock(mu_);
      running_.fetch_sub(1, std::memory_order_relaxed);
      closing = stopping_;
    }
    // Only a close waits for a job's end, and it marks the pool closing
    // under the lock before it looks at the count.
    if (closing) idle_cv_.notify_all();
  }
}

void BlockingPool::begin_close() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
    cv_.notify_all();
  }
  for (auto& job : dropped) job(false);
}

bool BlockingPool::join_when_idle(std::optional<std::chrono::steady_clock::duration> bound) {
  std::vector<thread_runtime::JoinHandle> threads;
  {
    std::unique_lock lock(mu_);
    auto idle = [&] { return running_.load(std::memory_order_relaxed) == 0; };
    if (!bound) {
      idle_cv_.wait(lock, idle);
    } else if (!idle_cv_.wait_for(lock, *bound, idle)) {
      return false;
    }
    // Taking the handles out leaves a repeated close nothing to join. The joins must happen
    // without mu_, because each thread needs it once more to see stopping_ and return.
    threads.swap(threads_);
  }
  // No job runs and none can start: each thread is at its exit.
  for (auto& t : threads) t.join();
  return true;
}

void BlockingPool::close() {
  begin_close();
  (void)join_when_idle(std::nullopt);
}

size_t BlockingPool::close_within(std::chrono::steady_clock::duration bound) {
  begin_close();
  if (join_when_idle(bound)) return 0;
  return running();
}

size_t BlockingPool::queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

bool BlockingPool::closing() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

}  // namespace vorn::system::async
