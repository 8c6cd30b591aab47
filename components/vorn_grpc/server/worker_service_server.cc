/*
 * Puts one catch-all callback service in front of a gRPC server and turns each incoming call into
 * a reactor that holds the shared handler and its executor. WorkerServiceServer configures a
 * builder and starts it; RunningServer then owns the result and stops it once. The builder
 * receives the router as a raw pointer, so both objects share its ownership to keep it alive while
 * calls can arrive.
 */
#include "vorn_grpc/server/worker_service_server.h"

#include <utility>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>

#include "base/log.h"
#include "vorn_grpc/server/call_reactor.h"
#include "vorn_grpc/server/call_statuses.h"

namespace vorn::grpc::worker_service_server {

// Every call the gRPC server has no other service for comes here, whatever its
// path, so the router answers unknown paths itself.
class Router final : public ::grpc::CallbackGenericService {
 public:
  Router(std::shared_ptr<WorkerService> service, boost::asio::any_io_executor executor)
      : service_(std::move(service)), executor_(std::move(executor)) {}

  ::grpc::ServerGenericBidiReactor* CreateReactor(
      ::grpc::GenericCallbackServerContext* ctx) override {
    return make_call_reactor(ctx, service_, executor_);
  }

 private:
  std::shared_ptr<WorkerService> service_;
  boost::asio::any_io_executor executor_;
};

RunningServer::RunningServer(std::unique_ptr<::grpc::Server> server,
                             std::shared_ptr<Router> router, int port)
    : server_(std::move(server)), router_(std::move(router)), port_(port) {}

// Uses the form without a deadline, so destruction can block for as long as a handler runs. It has
// to finish before the members go, because router_ is released before server_.
RunningServer::~RunningServer() { shutdown(); }

void RunningServer::shutdown() {
  // Both forms share this flag, so the first one called decides: after shutdown(grace) the
  // destructor returns at once.
  if (stopped_) return;
  stopped_ = true;
  server_->Shutdown();  // no deadline: calls in progress run to their end
  server_->Wait();
}

void RunningServer::shutdown(std::chrono::milliseconds grace) {
  if (stopped_) return;
  stopped_ = true;
  // gRPC takes a point in time and not a duration, hence the addition to the current time.
  server_->Shutdown(std::chrono::system_clock::now() + grace);
  server_->Wait();
}

WorkerServiceServer::WorkerServiceServer(std::shared_ptr<WorkerService> service,
                                         boost::asio::any_io_executor executor)
    : router_(std::make_shared<Router>(std::move(service), std::move(executor))) {}

void WorkerServiceServer::register_with(::grpc::ServerBuilder& builder) const {
  builder.RegisterCallbackGenericService(router_.get());
  // This cap lies above the service's own limit, so a message of 4,194,305 bytes still gets in and
  // receives status 11 instead of the framework's status 8.
  builder.SetMaxReceiveMessageSize(kFrameworkReceiveCapBytes);
  builder.SetMaxSendMessageSize(-1);
  // The framework decompresses accepted encodings without telling handlers,
  // so refusing compressed requests has to happen here.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
}

base::Result<std::unique_ptr<RunningServer>> WorkerServiceServer::start(
    const std::string& address) const {
  ::grpc::ServerBuilder builder;
  // Filled in through the pointer while BuildAndStart runs, so it must live until then. It stays 0
  // when the address cannot be bound.
  int port = 0;
  builder.AddListeningPort(address, ::grpc::InsecureServerCredentials(), &port);
  register_with(builder);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    if (server != nullptr) server->Shutdown();
    return base::Error(base::ErrorKind::kIo,
                       "failed to start the worker service on " + address);
  }
  base::log::target("vorn_grpc::server").info("worker service listening on {} (port {})", address, port);
  return std::make_unique<RunningServer>(std::move(server), router_, port);
}

}  // namespace vorn::grpc::worker_service_server
