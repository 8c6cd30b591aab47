#include "fulmex/common/worker_pool.h"

#include <system_error>

#include "fulmex/common/thread_name.h"

namespace fulmex::common {

namespace {
thread_local std::string t_thread_name;
}  // namespace

const std::string& WorkerPool::current_thread_name() { return t_thread_name; }

vorn::base::Result<std::unique_ptr<WorkerPool>, std::string> WorkerPool::start(
    size_t num_threads, const std::function<std::string(size_t)>& name_of,
    FailureHandler on_failure) {
  auto queue = std::make_shared<Queue>();
  queue->on_failure = std::move(on_failure);
  std::unique_ptr<WorkerPool> pool(new WorkerPool(queue));
  for (size_t i = 0; i < num_threads; ++i) {
    try {
      pool->threads_.emplace_back(&WorkerPool::serve, queue, name_of(i));
    } catch (const std::system_error& e) {
      return std::string(e.what());  // the pool's destructor stops the started threads
    }
  }
  return pool;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->closing = true;
  }
  queue_->cv.notify_all();
  for (auto& t : threads_) {
    // Joining itself would fail (or hang); the thread holds the queue it
    // serves, so letting it finish on its own is safe.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

void WorkerPool::push(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(queue_->mu);
    queue_->jobs.push_back(std::move(job));
  }
  queue_->cv.notify_one();
}

// Holds its own reference to the queue: the pool may be gone while this runs.
void WorkerPool::serve(std::shared_ptr<Queue> queue, std::string name) {
  set_os_thread_name(name);
  t_thread_name = std::move(name);
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(queue->mu);
      queue->cv.wait(lock, [&] { return !queue->jobs.empty() || queue->closing; });
      if (queue->jobs.empty()) return;
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    try {
      job->run();
      job.reset();
    } catch (...) {
      job.reset();
      if (queue->on_failure) queue->on_failure(std::current_exception());
    }
  }
}

}  // namespace fulmex::common
