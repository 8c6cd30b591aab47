// One call of one of the service's methods, with the message types erased so
// that the gRPC reactor stays independent of them. Made per call by
// `make_method_call`; owned by the call's reactor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "vorn_grpc/codec/grpc_status.h"
#include "vorn_grpc/server/worker_service.h"

namespace vorn::grpc::worker_service_server {

// A handler's response after encoding: the message bytes (unframed) and the
// metadata sent as response headers.
struct EncodedResponse {
  std::string bytes;
  Metadata metadata;
};

// How a call ends: a response, or a status sent trailers-only.
using CallOutcome = std::variant<EncodedResponse, GrpcStatus>;

class MethodCall {
 public:
  virtual ~MethodCall() = default;

  // Decodes the first request message and keeps it for `run`. Gives the status
  // to answer when it does not decode.
  virtual std::optional<GrpcStatus> take_request(std::string_view bytes) = 0;

  // Decodes a message after the first and drops it; a failure fails the call
  // just as for the first one.
  virtual std::optional<GrpcStatus> check_extra_message(std::string_view bytes) = 0;

  // Calls the method's operation on the kept request and encodes its result.
  // Precondition: take_request succeeded; called at most once. `service` is
  // held until the coroutine ends.
  virtual boost::asio::awaitable<CallOutcome> run(std::shared_ptr<WorkerService> service,
                                                  Metadata metadata, std::string peer) = 0;
};

// The call for a request path (query already removed), compared exactly and
// case-sensitively with the three method paths; nullptr for any other path.
std::unique_ptr<MethodCall> make_method_call(std::string_view path);

}  // namespace vorn::grpc::worker_service_server
