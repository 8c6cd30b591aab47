#include "dwirl/pool/thread_pool.h"

#include <exception>

#include "base/log.h"
#include "dwirl/platform/parking.h"

namespace dwirl::pool {
namespace {
spdlog::logger& logger() {
  static auto& log = vorn::base::log::target("dwirl::pool::thread_pool");
  return log;
}
}  // namespace

ThreadPool::ThreadPool(Remote remote, std::vector<pthread_t> threads)
    : remote_(std::move(remote)), threads_(std::move(threads)) {}

ThreadPool::~ThreadPool() {
  try {
    auto st = shutdown();
    if (!st.ok()) logger().error("shutdown: {}", st.error().to_string());
  } catch (const std::exception& e) {
    logger().error("shutdown: failed, error={}", e.what());
  } catch (...) {
    logger().error("shutdown: failed, error=unknown exception");
  }
}

vorn::base::Status ThreadPool::shutdown() {
  if (shut_down_) return vorn::base::ok_status();
  shut_down_ = true;
  QueueCore& core = remote_.core();
  core.mark_shutdown();
  platform::unpark_all(core.park_key());
  std::vector<pthread_t> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  vorn::base::Status result = vorn::base::ok_status();
  const pthread_t self = pthread_self();
  for (pthread_t t : threads) {
    if (pthread_equal(t, self)) {
      // Released by one of its own tasks: this worker ends by itself once the
      // task returns.
      pthread_detach(t);
      continue;
    }
    if (int rc = pthread_join(t, nullptr); rc != 0 && result.ok()) {
      result = vorn::base::Error::from_errno(rc).context("failed to join thread");
    }
  }
  // Dropping the last strong handle on the core releases what is left in the
  // global queue, unrun.
  remote_ = Remote(nullptr);
  return result;
}

}  // namespace dwirl::pool
