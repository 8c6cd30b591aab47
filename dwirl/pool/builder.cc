/*
 * Turns the builder's settings into a running pool. The public build functions pick a queue
 * configuration and pass it to the private build, which checks the thread counts, creates the
 * shared core with one local queue per thread, and starts the threads. Each thread gets a
 * heap-allocated start record with its own Local and copy of the runner, and works in run_worker
 * until the core is marked shut down.
 */
#include "dwirl/pool/builder.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>

#include "base/log.h"
#include "dwirl/platform/parking.h"
#include "dwirl/pool/worker.h"
#include "thread_runtime/os_thread_name.h"

namespace dwirl::pool {
namespace {

spdlog::logger& logger() {
  static auto& log = vorn::base::log::target("dwirl::pool::builder");
  return log;
}

struct WorkerStart {
  std::string name;
  Local local;
  task::Runner runner;
};

void* worker_main(void* arg) {
  auto* start = static_cast<WorkerStart*>(arg);
  // Pool prefixes come from callers and may be any text: keep the OS name
  // well-formed UTF-8.
  thread_runtime::set_os_thread_name(start->name, thread_runtime::OsNameCut::kUtf8Boundary);
  try {
    run_worker(start->local, start->runner);
  } catch (const std::exception& e) {
    logger().error("worker: {} ended by a failure, error={}", start->name, e.what());
  } catch (...) {
    logger().error("worker: {} ended by a failure, error=unknown exception", start->name);
  }
  // Destroying the record drops this worker's strong handle on the core. That can be the last one
  // when a task of this pool released the ThreadPool.
  delete start;
  return nullptr;
}

}  // namespace

vorn::base::Result<std::unique_ptr<ThreadPool>> Builder::build_future_pool() const {
  return build(queue::QueueConfig::single_level());
}

vorn::base::Result<std::unique_ptr<ThreadPool>> Builder::build_multilevel_future_pool(
    queue::LevelConfig levels) const {
  return build(queue::QueueConfig::multilevel(levels));
}

vorn::base::Result<std::unique_ptr<ThreadPool>> Builder::build_priority_future_pool(
    std::shared_ptr<queue::TaskPriorityProvider> provider, queue::LevelConfig levels) const {
  if (!provider) {
    return vorn::base::Error(vorn::base::ErrorKind::kInvalidInput,
                             "a priority pool needs a priority provider");
  }
  return build(queue::QueueConfig::priority(std::move(provider), levels));
}

vorn::base::Result<std::unique_ptr<ThreadPool>> Builder::build(const queue::QueueConfig& qc) const {
  if (sched_config_.min_thread_count > sched_config_.max_thread_count) {
    return vorn::base::Error(
        vorn::base::ErrorKind::kInvalidInput,
        "assertion failed: self.sched_config.min_thread_count <= "
        "self.sched_config.max_thread_count");
  }
  SchedConfig config = sched_config_;
  // QueueCore needs a normalised target: with a maximum of 4 and a minimum of 3, a target of 2
  // becomes 3 and an unset 0 becomes 4.
  config.target_thread_count = normalized_target(sched_config_);
  const size_t n = config.max_thread_count;

  auto [global, locals] = queue::make_queues<task::TaskCell>(qc, n);
  auto core = std::make_shared<QueueCore>(std::move(global), config);
  const task::Runner prototype(5);

  std::vector<pthread_t> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Ids start at 1 while names and queues start at 0, so "-0" has id 1. The id is the park token
    // that ensure_workers compares with the target.
    auto* start = new WorkerStart{name_prefix_ + "-" + std::to_string(i),
                                  Local(std::move(locals[i]), core, i + 1), prototype};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = 0;
    // A refused stack size skips pthread_create and ends in the same cleanup as a failed start.
    if (stack_size_) rc = pthread_attr_setstacksize(&attr, *stack_size_);
    pthread_t t{};
    if (rc == 0) rc = pthread_create(&t, &attr, worker_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      // No thread took the record over, so it is freed here. The flag must be set before the
      // wake-up: a worker woken without it would find no task and sleep again, and the join would
      // never return.
      delete start;
      core->mark_shutdown();
      platform::unpark_all(core->park_key());
      for (pthread_t started : threads) pthread_join(started, nullptr);
      return vorn::base::Error::from_errno(rc).context("failed to spawn thread " +
                                                       name_prefix_ + "-" + std::to_string(i));
    }
    threads.push_back(t);
  }
  return std::make_unique<ThreadPool>(Remote(std::move(core)), std::move(threads));
}

}  // namespace dwirl::pool
