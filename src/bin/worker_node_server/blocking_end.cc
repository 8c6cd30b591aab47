#include "blocking_end.h"

#include <algorithm>

#include "base/log.h"
#include "status_server/status_server.h"
#include "vorn_common/s3/client.h"

namespace vorn::worker_node_server {

void end_blocking_jobs(system::async::BlockingPool& node_pool, std::chrono::steady_clock::duration bound) {
  auto& log = base::log::target(kLogTarget);
  const size_t running = node_pool.running() + common::s3::library_blocking_jobs_running();
  if (running > 0) log.warn("waiting for {} blocking jobs still under way", running);
  const auto until = std::chrono::steady_clock::now() + bound;
  auto remaining = [&until] {
    return std::max(std::chrono::steady_clock::duration::zero(), until - std::chrono::steady_clock::now());
  };
  // All three ends begin before any is waited for: the node's and the S3
  // client's pools drop their queues at once (none of their queued jobs
  // starts while another pool is waited for), and the status server's pool
  // starts finishing what it holds.
  constexpr auto kBegin = std::chrono::steady_clock::duration::zero();
  (void)node_pool.close_within(kBegin);
  (void)common::s3::close_library_blocking_pool(kBegin);
  (void)status_server::end_own_blocking_pool(kBegin);
  size_t left = node_pool.close_within(remaining());
  left += common::s3::close_library_blocking_pool(remaining());
  if (left > 0) log.warn("{} blocking jobs still under way at exit, left running", left);
  if (!status_server::end_own_blocking_pool(remaining())) {
    log.warn("the status server's own pool still has a job under way at exit, left running");
  }
}

}  // namespace vorn::worker_node_server
