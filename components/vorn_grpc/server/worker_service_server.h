// The server object of the worker's gRPC service: routes every call that
// reaches the gRPC server to the three methods of a WorkerService and turns
// results and failures into gRPC answers.
//
// Settings (fixed): request messages up to 4,194,304 bytes (one more gives
// status 11 "Error, message length too large: ..."); responses unlimited up to
// the 32-bit length prefix; responses never compressed; only uncompressed
// requests accepted.
//
// Behaviour owned by the framework rather than by this router:
//  - A request with "grpc-encoding" "gzip" or "deflate" is refused by the
//    framework before any of our code sees it, with status 12 and the text
//    "Compression algorithm 'gzip' is disabled." (the framework neither shows
//    the header to handlers nor lets them answer first), and without a
//    "grpc-accept-encoding" entry.
//  - A "grpc-encoding" value the framework does not know (or one holding a
//    character outside tab and printable ASCII) is dropped by the framework:
//    the request counts as uncompressed.
//  - A request message above 64 MiB is refused by the framework with status 8
//    and its own text; between 4 MiB and 64 MiB our status 11 applies.
//  - The framework does not hand over request trailers, so they are not
//    merged into a call's metadata.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "base/result.h"
#include "vorn_grpc/server/worker_service.h"

namespace vorn::grpc::worker_service_server {

class Router;

// A started gRPC server that serves one WorkerServiceServer. Owns the server;
// destroying it shuts it down. Not copyable.
class RunningServer {
 public:
  RunningServer(std::unique_ptr<::grpc::Server> server, std::shared_ptr<Router> router, int port);
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // The port the server listens on (the chosen one when started on port 0).
  int port() const { return port_; }

  // Stops accepting calls and waits, without a time limit, until every call
  // in progress has been answered: a request the node has taken on (an
  // AddShard still reaching the meta service) is finished, not cancelled.
  // Idempotent. Blocks: never call it on a runtime thread, and keep the
  // runtime running until it returns (calls finish on it).
  void shutdown();
  // The same, but calls still running after `grace` are cancelled; for test
  // fixtures whose handlers may never answer.
  void shutdown(std::chrono::milliseconds grace);

 private:
  std::unique_ptr<::grpc::Server> server_;
  std::shared_ptr<Router> router_;
  int port_;
  bool stopped_ = false;
};

class WorkerServiceServer {
 public:
  // `service` must not be null; its operations run on `executor` (the
  // runtime's). Copies share the implementation and the router.
  WorkerServiceServer(std::shared_ptr<WorkerService> service,
                      boost::asio::any_io_executor executor);

  // Registers the router with `builder` as its generic callback service and
  // applies the settings above to the whole builder. This object (or a copy)
  // must outlive the server the builder builds.
  void register_with(::grpc::ServerBuilder& builder) const;

  // Builds and starts a plain-text gRPC server on `address` ("host:port";
  // port 0 picks a free one). Fails with kIo when the address cannot be bound.
  base::Result<std::unique_ptr<RunningServer>> start(const std::string& address) const;

 private:
  std::shared_ptr<Router> router_;
};

}  // namespace vorn::grpc::worker_service_server
