// Process entry of the worker node: logger, command line, configuration,
// then the services in their start order, and the stop order after SIGINT.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "allocator_conf.h"
#include "blocking_end.h"
#include "process_end.h"
#include "base/log.h"
#include "base/result.h"
#include "vorn_shard/utils/build_info/build_info.h"
#include "vorn_shard/config/worker_node_config.h"
#include "vorn_shard/writer/shard_writer_manager.h"
#include "vorn_system/async/blocking_pool.h"
#include "vorn_system/async/channel.h"
#include "worker/manager_shard_writers.h"
#include "worker/worker_server.h"
#include "worker/compaction/compaction_task.h"
#include "worker/import/import_task.h"

namespace asio = boost::asio;
using vorn::base::Error;
using vorn::base::Status;

namespace {

using vorn::worker_node_server::kLogTarget;

// Capped at warn unless VORN_LOG names the target itself: the engine writes
// several info lines at every commit and file removal (a fragment cut is a
// commit), the S3 client a debug line per transfer, and the HTTP layers are
// per connection; under a plain `VORN_LOG=debug` they would bury the node's
// own lines. "vorn_common::http" is held for the S3 client's HTTP layer,
// which writes no lines yet.
constexpr const char* kWarnCappedTargets[] = {"fulmex", "vorn_common::s3", "vorn_common::http",
                                              "status_server::http"};

// The background work CompactFragments and ImportWrite start.
vorn::worker::TaskBodies task_bodies() {
  vorn::worker::TaskBodies bodies;
  bodies.compaction = vorn::worker::compaction::make_compaction_task_body();
  bodies.import = vorn::worker::import::make_import_task_body();
  return bodies;
}

void install_logger() {
  vorn::base::log::init_from_env();
  for (const char* t : kWarnCappedTargets) vorn::base::log::set_target_default(t, spdlog::level::warn);
}

// Prints "Error: " with the error and its causes, as the process's last words.
void print_fatal(const Error& e) {
  std::string out = "Error: " + e.message();
  // A positioned configuration report already ends its last line.
  if (out.back() != '\n') out += "\n";
  const auto& chain = e.chain();
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    for (size_t i = 1; i < chain.size(); ++i) {
      if (chain.size() > 2) out += "    " + std::to_string(i - 1) + ": " + chain[i] + "\n";
      else out += "    " + chain[i] + "\n";
    }
  }
  std::fputs(out.c_str(), stderr);
}

// The blocking pool of the process: engine calls, file work, fragment
// finalizing, and the waits of the gRPC server's start and stop.
constexpr size_t kBlockingThreads = 32;
// Compactions and imports run their blocking steps one at a time and only so
// many of each run at once (their turns), so together they never hold more
// than a quarter of the pool: the shards' decoding, finalizes and removals
// keep the rest, however many compactions arrive.
static_assert(vorn::worker::compaction::kCompactionTurns + vorn::worker::import::kImportTurns <=
              kBlockingThreads / 4);

asio::awaitable<Status> main_task(std::string config_path,
                                  std::shared_ptr<vorn::system::async::BlockingPool> blocking) {
  auto& log = vorn::base::log::target(kLogTarget);
  log.info("Config path={}", config_path);
  auto config = vorn::shard::config::WorkerNodeConfig::load(config_path);
  if (!config.ok()) co_return std::move(config).error();

  auto [grpc_stop_tx, grpc_stop_rx] = vorn::system::async::channel<bool>(1);
  auto executor = co_await asio::this_coro::executor;
  vorn::system::async::Clock* clock = &vorn::system::async::steady_clock();

  auto manager = vorn::shard::writer::ShardWriterManager::create(
      *config, vorn::shard::writer::ShardRuntime{executor, blocking, clock});
  if (!manager.ok()) co_return std::move(manager).error();
  vorn::worker::DispatchShardWriter dispatch =
      vorn::worker::make_dispatch(std::make_unique<vorn::worker::ManagerShardWriters>(std::move(*manager)));

  vorn::worker::ServerOptions options;
  options.core.runtime = vorn::worker::NodeRuntime{executor, blocking, clock};
  options.core.bodies = task_bodies();
  auto built = co_await vorn::worker::WorkerServiceServer::new_with_writer(*config, dispatch, std::move(options));
  if (!built.ok()) co_return std::move(built).error();
  std::unique_ptr<vorn::worker::WorkerServiceServer> server = std::move(*built);
  Status started = co_await server->start(std::move(grpc_stop_rx));
  if (!started.ok()) {
    // What did start (heartbeats, the leader watch, the status server) is
    // stopped here, on the runtime, before the start's error ends the process.
    Status stopped = co_await server->stop();
    if (!stopped.ok()) log.warn("stop after a failed start: {}", stopped.error().to_string());
    server.reset();
    co_return started;
  }

  // Watched before "Running..." so that a SIGINT sent once that line is out
  // always reaches the stop sequence.
  asio::signal_set signals(executor, SIGINT);
  log.info("Running...");
  try {
    co_await signals.async_wait(asio::use_awaitable);
  } catch (const std::exception&) {
    // The signal cannot be watched: stop at once.
  }
  log.info("Stopping...");
  (void)grpc_stop_tx.try_send(true);  // the server task may have ended on its own
  Status stopped = co_await server->stop();
  // Dropped here, on the runtime: the leader observer's watches end on it.
  server.reset();
  co_return stopped;
}

}  // namespace

int main(int argc, char** argv) {
  const bool purging = vorn::worker_node_server::start_allocator_purging();
  install_logger();
  if (!purging) {
    vorn::base::log::target(kLogTarget).warn(
        "the allocator did not start its purging thread: freed pages stay resident longer");
  }
  vorn::base::log::target(kLogTarget).info("Build info={}", vorn::shard::utils::build_info());

  CLI::App app{"Vorn worker node server", "Worker node"};
  app.set_version_flag("-V,--version", "1.0");
  std::string config_path = "ci/test-worker.toml";
  app.add_option("--config", config_path, "Sets a custom config file")->option_text("FILE");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  auto pool = vorn::system::async::BlockingPool::start(kBlockingThreads, "blocking");
  if (!pool.ok()) {
    print_fatal(pool.error());
    return 1;
  }
  std::shared_ptr<vorn::system::async::BlockingPool> blocking = std::move(*pool);
  // Never destroyed (end_runtime keeps it): see process_end.h.
  auto runtime = std::make_unique<asio::io_context>();
  Status result = Error("main task did not finish");
  asio::co_spawn(*runtime, main_task(config_path, blocking), [&](std::exception_ptr ep, Status s) {
    if (ep) {
      result = Error(vorn::base::ErrorKind::kInternal, "main task failed with an exception");
    } else {
      result = std::move(s);
    }
    runtime->stop();
  });
  // The runtime's worker pool: the main task and every service share it.
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < n; ++i) workers.emplace_back([&runtime] { runtime->run(); });
  runtime->run();
  for (auto& t : workers) t.join();
  // The stop has returned. Tasks it left running (a compaction whose merge
  // outlasted the stop's wait, an import, which the stop neither aborts nor
  // waits for) are suspended at their waits, some of them on threads this
  // process does not own (gRPC's, the S3 client's file pool). end_runtime
  // waits for the blocking jobs under way at most 10 s, runs the runtime on
  // for at most 5 s while etcd watch calls end, and keeps the runtime for
  // good; exit_now then ends the process without running the destructors
  // those threads could still reach. What a job left half done is what a
  // SIGKILL leaves, and the next start clears it.
  vorn::worker_node_server::end_runtime(std::move(runtime), *blocking);
  if (!result.ok()) {
    print_fatal(result.error());
    vorn::worker_node_server::exit_now(1);
  }
  vorn::worker_node_server::exit_now(0);
}
