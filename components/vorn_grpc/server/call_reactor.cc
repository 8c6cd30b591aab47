/*
 * Drives one gRPC call from its path to its final status. The constructor picks the method by path
 * and starts the first read. Each finished read is posted to the executor, where the message is
 * decoded and the next read started; when the body ends, the handler runs there as a coroutine.
 * Reads do not overlap and the handler starts after the last one, so one step at a time uses the
 * reactor's fields. Whatever path the call takes, it ends in one Finish or StartWriteAndFinish,
 * after which gRPC calls OnDone and the object deletes itself.
 */
#include "vorn_grpc/server/call_reactor.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <grpcpp/support/byte_buffer.h>

#include "base/log.h"
#include "vorn_grpc/bytes/byte_buffer.h"
#include "vorn_grpc/server/call_statuses.h"
#include "vorn_grpc/server/method_call.h"
#include "vorn_grpc/server/metadata_rules.h"

namespace vorn::grpc::worker_service_server {
namespace {

namespace asio = boost::asio;

spdlog::logger& logger() { return base::log::target("vorn_grpc::server::call_reactor"); }

// Without a '?' find gives npos, and substr then returns the whole path. The result views the
// caller's characters and owns nothing.
std::string_view without_query(std::string_view path) {
  return path.substr(0, path.find('?'));
}

// Copies by pointer and length, because gRPC's string_ref need not be null-terminated and a "-bin"
// value may hold zero bytes. The source is a multimap, so a repeated name gives several entries.
Metadata request_metadata(const ::grpc::GenericCallbackServerContext& ctx) {
  Metadata out;
  for (const auto& [key, value] : ctx.client_metadata()) {
    out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

class CallReactor final : public ::grpc::ServerGenericBidiReactor {
 public:
  CallReactor(::grpc::GenericCallbackServerContext* ctx, std::shared_ptr<WorkerService> service,
              asio::any_io_executor executor)
      : ctx_(ctx), service_(std::move(service)), executor_(std::move(executor)) {
    method_ = make_method_call(without_query(ctx_->method()));
    if (method_ == nullptr) {
      // An empty message makes the answer carry no "grpc-message" at all, and
      // with nothing sent before it the framework sends it trailers-only.
      Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    // Comes after method_ is set, because the work that follows a finished read uses it on another
    // thread.
    StartRead(&incoming_);
  }

  void OnReadDone(bool ok) override {
    // Capturing a bare `this` works because gRPC does not report the call done before Finish, and
    // the posted work is what leads there.
    asio::post(executor_, [this, ok] { on_read(ok); });
  }

  void OnDone() override { delete this; }

 private:
  // Runs on the executor. Only one read is outstanding at a time, so reads
  // are handled one after another.
  void on_read(bool ok) {
    if (!ok) {
      // The body ended (or the call went away, in which case the answer is
      // dropped by the framework).
      if (!have_request_) {
        // No message at all is an error. A single empty message is not the same thing: it arrives
        // with `ok` set and goes through take_request.
        finish_with(missing_request_status());
      } else {
        run_handler();
      }
      return;
    }
    // Looks at the buffer's length before the bytes are joined into a string, so an oversized
    // message is refused without that copy.
    if (auto refused = check_request_length(incoming_.Length())) {
      finish_with(std::move(*refused));
      return;
    }
    std::string bytes = from_byte_buffer(incoming_).value_or(std::string());
    // The bytes have been copied by now, so the buffer's slices are released before decoding and
    // the buffer is empty for the next read.
    incoming_.Clear();
    // Two valid messages run the handler with the first; a second one that does not decode ends
    // the call before the handler starts.
    std::optional<GrpcStatus> failed = have_request_ ? method_->check_extra_message(bytes)
                                                     : method_->take_request(bytes);
    if (failed) {
      finish_with(std::move(*failed));
      return;
    }
    have_request_ = true;
    // Needed even when the request is complete, since only a read that reports the end of the body
    // starts the handler.
    StartRead(&incoming_);
  }

  void run_handler() {
    // An operation that throws before it suspends (one that is not a
    // coroutine) throws here, on a runtime thread, where nothing may escape.
    std::optional<asio::awaitable<CallOutcome>> operation;
    try {
      operation.emplace(method_->run(service_, request_metadata(*ctx_), ctx_->peer()));
    } catch (...) {
      log_handler_exception(std::current_exception());
      finish_with(handler_failure_status());
      return;
    }
    // Nothing may use `this` after this call: the coroutine can finish on another thread, and its
    // completion leads to the reactor's deletion.
    asio::co_spawn(executor_, std::move(*operation),
                   [this](std::exception_ptr error, CallOutcome outcome) {
                     // Must be tested first: with an error set, `outcome` is a default-constructed
                     // EncodedResponse, which would go out as an empty success.
                     if (error) {
                       log_handler_exception(error);
                       finish_with(handler_failure_status());
                       return;
                     }
                     if (auto* status = std::get_if<GrpcStatus>(&outcome)) {
                       finish_with(std::move(*status));
                     } else {
                       finish_with(std::move(std::get<EncodedResponse>(outcome)));
                     }
                   });
  }

  // The exception's text goes to the log only; the client gets the fixed handler_failure_status.
  static void log_handler_exception(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logger().error("handler ended by an exception: {}", e.what());
    } catch (...) {
      logger().error("handler ended by an exception of unknown type");
    }
  }

  // After Finish the reactor may be deleted at any moment: nothing below a
  // Finish call touches `this`.
  void finish_with(GrpcStatus status) {
    // Trailers have to be added before Finish, which sends them. A refused entry is dropped and
    // logged, and the status still goes out with the rest.
    for (auto& [key, value] : status.metadata) {
      if (acceptable_metadata(key, value)) {
        ctx_->AddTrailingMetadata(key, value);
      } else {
        logger().warn("dropped status metadata with an invalid name or value: {}", key);
      }
    }
    // The cast keeps the number, so GrpcCode has to use gRPC's own numbering.
    Finish(::grpc::Status(static_cast<::grpc::StatusCode>(status.code), status.message));
  }

  void finish_with(EncodedResponse response) {
    // Headers leave with the first write, so they are added before it starts.
    for (auto& [key, value] : response.metadata) {
      if (acceptable_metadata(key, value)) {
        ctx_->AddInitialMetadata(key, value);
      } else {
        logger().warn("dropped response metadata with an invalid name or value: {}", key);
      }
    }
    ::grpc::Slice slice(response.bytes);
    // A member and not a local, because the write may still need the buffer after this function
    // returns. The Slice made its own copy of the bytes, so `response` may go away.
    outgoing_ = ::grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&outgoing_, ::grpc::WriteOptions().set_no_compression(),
                        ::grpc::Status::OK);
  }

  ::grpc::GenericCallbackServerContext* ctx_;
  std::shared_ptr<WorkerService> service_;
  asio::any_io_executor executor_;
  std::unique_ptr<MethodCall> method_;
  ::grpc::ByteBuffer incoming_;
  ::grpc::ByteBuffer outgoing_;
  // Set once take_request has succeeded, which is the precondition of run.
  bool have_request_ = false;
};

}  // namespace

::grpc::ServerGenericBidiReactor* make_call_reactor(::grpc::GenericCallbackServerContext* ctx,
                                                    std::shared_ptr<WorkerService> service,
                                                    boost::asio::any_io_executor executor) {
  // A reactor is returned even if its constructor has already finished the call, as for an unknown
  // path; OnDone deletes that one too.
  return new CallReactor(ctx, std::move(service), std::move(executor));
}

}  // namespace vorn::grpc::worker_service_server
