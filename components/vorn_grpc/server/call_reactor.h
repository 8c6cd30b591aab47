// The gRPC side of one call: reads the request messages, runs the method on
// the runtime's executor and finishes the call with the outcome.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <grpcpp/generic/async_generic_service.h>

#include "vorn_grpc/server/worker_service.h"

namespace vorn::grpc::worker_service_server {

// Makes the reactor for a call that gRPC just accepted. The reactor owns
// itself and is deleted when gRPC reports the call done. Work on the call's
// bytes and the handler run on `executor`, never on gRPC's callback threads;
// the executor must keep running until the call is done.
::grpc::ServerGenericBidiReactor* make_call_reactor(::grpc::GenericCallbackServerContext* ctx,
                                                    std::shared_ptr<WorkerService> service,
                                                    boost::asio::any_io_executor executor);

}  // namespace vorn::grpc::worker_service_server
