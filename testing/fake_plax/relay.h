// The pass-through of the fake placement service: a call on a path the fake
// does not serve itself goes on to an upstream server (etcd, for the local
// stack, since the worker reaches etcd and the placement service at one
// address) and comes back byte for byte.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>

namespace vorn::testing {

class Relay {
 public:
  // A channel to `upstream` ("host:port"), opened lazily by gRPC.
  explicit Relay(const std::string& upstream);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // A reactor that relays the call behind `context` to the upstream: initial
  // metadata and every message both ways with one read and one write in
  // flight per side, half-close, the final status with its trailers, the
  // deadline, and cancellation from either end. It deletes itself when both
  // calls are done; the relay must outlive it (the server that owns the
  // context is shut down first).
  ::grpc::ServerGenericBidiReactor* relay(::grpc::GenericCallbackServerContext* context);

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  ::grpc::GenericStub stub_;
};

}  // namespace vorn::testing
