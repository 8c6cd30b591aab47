#include "blocking_end.h"

#include <cstddef>
#include <memory>

#include "base/log.h"
#include "status_server/status_server.h"
#include "vorn_common/s3/client.h"

namespace vorn::worker_node_server {

void end_blocking_jobs(system::async::BlockingPool& node_pool) {
  const std::shared_ptr<system::async::BlockingPool> files = common::s3::library_blocking_pool();
  const size_t running = node_pool.running() + (files ? files->running() : 0);
  if (running > 0) {
    base::log::target("worker_node_server").warn("waiting for {} blocking jobs still under way", running);
  }
  node_pool.close();
  common::s3::close_library_blocking_pool();
  status_server::end_own_blocking_pool();
}

}  // namespace vorn::worker_node_server
