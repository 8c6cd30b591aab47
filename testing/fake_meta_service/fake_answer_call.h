// Unary calls of a fake gRPC service (meta, placement) answered with a
// FakeAnswer, and calls refused at once.
#pragma once

#include <functional>
#include <string>

#include <grpcpp/generic/async_generic_service.h>

#include "testing/fake_meta_service/fake_answer.h"

namespace vorn::testing {

// Computes the answer to one request body. Runs on a gRPC thread: quick, no
// blocking.
using AnswerFor = std::function<FakeAnswer(std::string request)>;

// A reactor that reads the one request of the call behind `context`, asks
// `answer_for`, and sends the answer after its delay (a client whose deadline
// passes first sees its own timeout; a cancelled call ends at once). A call
// without a request ends INTERNAL. The reactor deletes itself when gRPC is
// done with the call.
::grpc::ServerGenericBidiReactor* new_fake_answer_call(::grpc::GenericCallbackServerContext* context,
                                                      AnswerFor answer_for);

// A reactor that ends its call at once with `status`.
::grpc::ServerGenericBidiReactor* new_refused_call(const ::grpc::Status& status);

}  // namespace vorn::testing
