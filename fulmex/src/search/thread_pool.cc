/*
 * Runs queued jobs on a fixed set of named threads. Starting makes one queue and gives each thread
 * a share of it; spawning appends under the queue's mutex and wakes one thread, which takes the
 * front job and runs it with the mutex released. Destruction sets the closing flag, wakes all
 * threads and waits for them.
 */
#include "fulmex/src/search/thread_pool.h"

#include <pthread.h>

#include <system_error>

namespace fulmex::search {
namespace {
thread_local std::string t_thread_name;
}  // namespace

const std::string& ThreadPool::current_thread_name() { return t_thread_name; }

vorn::base::Result<std::shared_ptr<ThreadPool>, std::string> ThreadPool::start(size_t num_threads,
                                                                               const std::string& prefix) {
  if (num_threads == 0) return std::string("a thread pool needs at least one thread");
  auto queue = std::make_shared<Queue>();
  std::shared_ptr<ThreadPool> pool(new ThreadPool(queue));
  for (size_t i = 0; i < num_threads; ++i) {
    try {
      pool->threads_.emplace_back(&ThreadPool::serve, queue, prefix + std::to_string(i));
    } catch (const std::system_error& e) {
      return std::string(e.what());  // the destructor stops the threads started
    }
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(queue_->mu);
    // Set under the mutex, so a thread between its check and its sleep cannot miss the wake-up.
    queue_->closing = true;
  }
  queue_->cv.notify_all();
  for (std::thread& t : threads_) {
    // Each thread holds the queue, so a detached one drains it safely.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void ThreadPool::spawn(std::function<void()> job) {
  {
    std::lock_guard lock(queue_->mu);
    queue_->jobs.push_back(std::move(job));
  }
  queue_->cv.notify_one();
}

void ThreadPool::serve(std::shared_ptr<Queue> queue, std::string name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  t_thread_name = std::move(name);
  while (true) {
    // Declared inside the loop, so a finished job and its captures are destroyed before the thread
    // waits again.
    std::function<void()> job;
    {
      std::unique_lock lock(queue->mu);
      queue->cv.wait(lock, [&] { return queue->closing || !queue->jobs.empty(); });
      // An empty queue gets past the wait only when closing, so jobs queued earlier still run.
      if (queue->jobs.empty()) return;
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    try {
      job();
    } catch (...) {
      // The job's owner learns of it by the result the job never sent.
    }
  }
}

}  // namespace fulmex::search
