#include "process_end.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.h"
#include "blocking_end.h"
#include "vorn_service_discovery/etcd/etcd_client.h"

namespace vorn::worker_node_server {
namespace {

// A cancelled etcd watch ends on one of gRPC's threads, which then hands
// the call's last reference to this runtime: running the runtime a little
// longer lets those ends run, and with them what a resumed task still does.
void drain_watch_calls(boost::asio::io_context& runtime, std::chrono::steady_clock::duration bound) {
  using vorn::service_discovery::etcd::EtcdClient;
  const auto until = std::chrono::steady_clock::now() + bound;
  runtime.restart();
  while (EtcdClient::open_watch_calls() > 0 && std::chrono::steady_clock::now() < until) {
    runtime.run_for(std::chrono::milliseconds(10));
    runtime.restart();
  }
  // A call counts itself out after its hand-over is queued: run what is queued.
  runtime.poll();
  if (EtcdClient::open_watch_calls() > 0) {
    base::log::target(kLogTarget).warn("{} etcd watch calls still open at exit", EtcdClient::open_watch_calls());
  }
}

// The runtimes handed over to the end of the process, reachable for good
// (so leak checkers keep quiet) and never destroyed.
void keep(std::unique_ptr<boost::asio::io_context> runtime) {
  static std::mutex& mu = *new std::mutex();
  static std::vector<boost::asio::io_context*>& kept = *new std::vector<boost::asio::io_context*>();
  std::lock_guard lock(mu);
  kept.push_back(runtime.release());
}

}  // namespace

void end_runtime(std::unique_ptr<boost::asio::io_context> runtime, system::async::BlockingPool& node_pool,
                 ExitBounds bounds) {
  end_blocking_jobs(node_pool, bounds.blocking_jobs);
  drain_watch_calls(*runtime, bounds.watch_calls);
  keep(std::move(runtime));
}

void exit_now(int status) {
  base::log::flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace vorn::worker_node_server
