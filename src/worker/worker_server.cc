#include "worker/worker_server.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "base/log.h"
#include "common/server_util/initial_metric.h"
#include "status_server/status_server.h"
#include "vorn_grpc/client/meta_service_client.h"
#include "vorn_grpc/server/worker_service_server.h"
#include "vorn_shard/utils/frag_id/tso_generator.h"
#include "vorn_shard/utils/s3/frag_removal.h"
#include "vorn_system/async/task.h"
#include "vorn_system/process/cpu_time.h"
#include "worker/worker_grpc_service.h"

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace vorn::worker {

namespace {

using base::Error;
using base::ErrorKind;
using base::Status;
namespace wss = vorn::grpc::worker_service_server;

constexpr std::string_view kScheme = "http://";
constexpr std::string_view kDefaultListen = "127.0.0.1:8510";

// How long the stop waits for the aborted compactions. Aborted, a compaction
// either removes what its upload stored (within kUnregisteredRemovalLimit)
// or, its output stored whole, reports it (deaf to aborts, within the meta
// client's call deadline, its connect wait included); then a few local
// folders and its entry go. A blocking step under way (a merge, a large
// file's hash pass) cannot be stopped: its task waits for it, and the stop
// waits for the task no longer than this. Such a task is left to the
// process's end, which waits up to 10 s for its step (end_runtime in main);
// the task then runs on at most while the runtime drains, and stays
// suspended until the process exits. Its folders are cleared at the next
// start.
constexpr std::chrono::milliseconds kCompactionStopLimit =
    std::max<std::chrono::milliseconds>(shard::utils::s3::kUnregisteredRemovalLimit,
                                        vorn::grpc::MetaServiceClientOptions{}.call_timeout) +
    std::chrono::seconds(5);

std::string grpc_target_of(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string endpoint_text(const tcp::endpoint& ep) { return grpc_target_of(ep); }

// Builds and starts the gRPC server on a blocking-pool thread (the build
// binds and blocks), waits for the stop signal, then shuts it down there.
asio::awaitable<Status> serve_grpc(std::shared_ptr<vorn::grpc::WorkerService> service, tcp::endpoint listen,
                                   system::async::Receiver<bool> stop, NodeRuntime rt) {
  wss::WorkerServiceServer router(std::move(service), rt.executor);
  auto build = [router, target = grpc_target_of(listen)]() -> base::Result<std::shared_ptr<wss::RunningServer>> {
    ::grpc::ServerBuilder builder;
    // Without this a second server on a port in use would share it quietly
    // instead of failing to bind.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    int port = 0;
    builder.AddListeningPort(target, ::grpc::InsecureServerCredentials(), &port);
    router.register_with(builder);
    std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
    if (server == nullptr || port == 0) {
      if (server != nullptr) server->Shutdown();
      return Error(ErrorKind::kIo, fmt::format("Failed to bind gRPC server at {}: address in use or unavailable",
                                               target));
    }
    return std::make_shared<wss::RunningServer>(std::move(server), nullptr, port);
  };
  auto built = co_await rt.blocking->run(std::move(build));
  if (!built.ok()) co_return Error(ErrorKind::kInternal, built.error().to_string());
  if (!built->ok()) co_return std::move(*built).error();
  std::shared_ptr<wss::RunningServer> server = std::move(**built);
  (void)co_await stop.recv();  // a value or the sender gone: both stop
  auto shutdown = [server] { server->shutdown(); };
  auto done = co_await rt.blocking->run(std::move(shutdown));
  if (!done.ok()) co_return Error(ErrorKind::kInternal, done.error().to_string());
  co_return base::ok_status();
}

}  // namespace

base::Result<tcp::endpoint> parse_socket_addr(std::string_view text) {
  const Error bad(ErrorKind::kInvalidInput, "invalid socket address syntax");
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad;
    host = std::string(text.substr(0, colon));
    if (host.find(':') != std::string::npos) return bad;  // a bare IPv6 needs brackets
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5) return bad;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return bad;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return bad;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return bad;
  if (text.front() == '[' && !address.is_v6()) return bad;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

base::Result<tcp::endpoint> listen_addr_of(const std::string& grpc_address) {
  if (grpc_address.size() >= kScheme.size() && grpc_address.starts_with(kScheme)) {
    return parse_socket_addr(std::string_view(grpc_address).substr(kScheme.size()));
  }
  base::log::target(kServerTarget)
      .warn("grpc_address={} does not begin with \"http://\": listening on {} instead, while heartbeats "
            "still announce the configured text",
            grpc_address, kDefaultListen);
  return parse_socket_addr(kDefaultListen);
}

base::Result<std::string> status_server_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::from_errno(ec.value());
  std::filesystem::path parent = exe.parent_path();
  if (parent.empty()) {
    return Error(ErrorKind::kIo, fmt::format("Failed to get parent directory of the executable=\"{}\"", exe.string()));
  }
  std::filesystem::path dir = parent / "status_server";
  // Created only when it cannot be examined (missing, or its status unreadable).
  auto st = std::filesystem::status(dir, ec);
  if (ec || !std::filesystem::exists(st)) {
    std::error_code mk;
    std::filesystem::create_directories(dir, mk);
    // Profiles and heap dumps land here: readable by others, writable only
    // by the node (the default would leave it open to every local user).
    if (!mk) {
      std::filesystem::permissions(dir, std::filesystem::perms(0755), std::filesystem::perm_options::replace, mk);
    }
    if (mk) {
      return Error::from_errno(mk.value())
          .context(fmt::format("Failed to create status server directory=\"{}\"", dir.string()));
    }
  }
  return dir.string();
}

namespace {

// The status address, the folder and the server, in this order: the folder
// is made even when the address then turns out unusable.
base::Result<std::unique_ptr<status_server::StatusServer>> start_status_server(const std::string& status_addr,
                                                                              asio::any_io_executor runtime) {
  if (!status_addr.starts_with(kScheme)) {
    return Error(ErrorKind::kInvalidInput,
                 fmt::format("Invalid status server address format, expected 'http://<address>'={}", status_addr));
  }
  const std::string addr_text = status_addr.substr(kScheme.size());
  auto dir = status_server_dir();
  if (!dir.ok()) return std::move(dir).error();
  auto addr = parse_socket_addr(addr_text);
  if (!addr.ok()) return std::move(addr).error();
  auto status = status_server::StatusServer::create(*dir, std::move(runtime));
  Status started = status->start(*addr);
  if (!started.ok()) {
    return std::move(started).error().context(fmt::format("Failed to start status server at addr={}", addr_text));
  }
  return status;
}

}  // namespace

WorkerServiceServer::~WorkerServiceServer() = default;

asio::awaitable<base::Result<std::unique_ptr<WorkerServiceServer>>> WorkerServiceServer::new_with_writer(
    shard::config::WorkerNodeConfig config, DispatchShardWriter dispatch, ServerOptions options) {
  base::Result<std::shared_ptr<WorkerNodeServiceCore>> core = Error(ErrorKind::kInternal, "no core");
  if (options.make_core) {
    core = co_await options.make_core(config.server, options.core);
  } else {
    core = co_await WorkerNodeServiceCore::create(config.server, options.core);
  }
  if (!core.ok()) co_return std::move(core).error();

  std::unique_ptr<WorkerServiceServer> server(new WorkerServiceServer());
  if (!config.server.status_addr.empty()) {
    auto status = start_status_server(config.server.status_addr, options.core.runtime.executor);
    if (!status.ok()) {
      // The core already watches the meta leader: the watch ends here, on
      // this runtime, rather than with the process.
      co_await (*core)->release_leader();
      co_return std::move(status).error();
    }
    server->status_server_ = std::move(*status);
  }
  server->config_ = std::move(config);
  server->dispatch_ = std::move(dispatch);
  server->options_ = std::move(options);
  server->core_ = std::move(*core);
  co_return server;
}

std::optional<tcp::endpoint> WorkerServiceServer::status_addr() const {
  if (!status_server_) return std::nullopt;
  return status_server_->addr();
}

asio::awaitable<Status> WorkerServiceServer::start(system::async::Receiver<bool> grpc_stop) {
  auto& log = base::log::target(kServerTarget);
  auto listen = listen_addr_of(config_.server.grpc_address);
  if (!listen.ok()) co_return std::move(listen).error();
  log.info("Starting worker service at {}, status_addr={}", endpoint_text(*listen), config_.server.status_addr);

  base::Result<std::unique_ptr<shard::utils::frag_id::FragIDGenerator>> ids =
      Error(ErrorKind::kInternal, "no fragment id source");
  if (options_.frag_ids) {
    ids = co_await options_.frag_ids(config_.server.plax_addr);
  } else {
    auto tso = co_await shard::utils::frag_id::TSOGenerator::create(config_.server.plax_addr);
    if (tso.ok()) {
      ids = std::unique_ptr<shard::utils::frag_id::FragIDGenerator>(std::move(*tso));
    } else {
      ids = std::move(tso).error();
    }
  }
  if (!ids.ok()) co_return std::move(ids).error();
  auto paths = std::make_shared<const shard::utils::frag_id::FragPathGenerator>(config_.frag_writer.local_data_path,
                                                                               std::move(*ids));
  common::server_util::initial_metric();

  CpuSampler cpu = options_.cpu;
  if (!cpu) {
    auto stat = std::make_shared<system::process::ProcessStat>();
    cpu = [stat] { return stat->cpu_usage(); };
  }
  Status hb = co_await start_heartbeat_tasks(core_, dispatch_, paths, std::move(cpu));
  if (!hb.ok()) co_return hb;

  log.info("Starting worker service grpc server at {}", endpoint_text(*listen));
  auto service = std::make_shared<WorkerGrpcServiceImpl>(dispatch_, config_, core_, paths);
  grpc_task_ = system::async::spawn(options_.core.runtime.executor,
                                    serve_grpc(std::move(service), *listen, std::move(grpc_stop), options_.core.runtime));
  co_return base::ok_status();
}

asio::awaitable<Status> WorkerServiceServer::stop() {
  auto& log = base::log::target(kServerTarget);
  log.info("WorkerServer is stopping...");
  log.info("Grpc server is stopping...");
  if (grpc_task_.has_value()) {
    auto task = std::move(*grpc_task_);
    grpc_task_.reset();
    auto ended = co_await task.join();
    if (!ended.ok()) {
      log.warn("Grpc server stopped with err={}", ended.error().to_string());
    } else if (!ended->ok()) {
      log.warn("Grpc server stopped with err={}", ended->error().to_string());
    } else {
      log.info("Grpc server stopped successfully");
    }
  }
  if (status_server_) {
    status_server_->stop();
    status_server_.reset();
  }
  log.info("StatusService stopped successfully");
  // No compaction starts any more. Aborted, one under way ends at its next
  // wait, once its blocking step under way has ended; one in its upload
  // deletes what it stored first, one whose output is stored whole reports
  // it first, while the shards stop.
  core_->compaction_tasks->abort_all();
  const std::string& addr = config_.server.grpc_address;
  log.info("Stopping worker service {}", addr);
  {
    auto writers = co_await dispatch_->write();
    co_await writers->writers->shutdown();
  }
  log.info("Stopping worker service heartbeat {}", addr);
  Status hb = co_await stop_heartbeat_tasks(*core_);
  const size_t left = co_await core_->compaction_tasks->wait_for_ends(system::async::steady_clock(),
                                                                     kCompactionStopLimit);
  if (left > 0) log.warn("Stopping worker service: {} compaction tasks had not ended, left running", left);
  // The leader observer goes whatever the heartbeat's stop gave: its
  // watches must end while the runtime still runs. The heartbeat's failure
  // stays the stop's status.
  co_await core_->release_leader();
  if (!hb.ok()) co_return hb;
  log.info("Stopping worker service finished {}", addr);
  co_return base::ok_status();
}

}  // namespace vorn::worker
