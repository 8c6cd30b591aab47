/*
 * Maps a request path to an object that knows the method's two message types, behind an interface
 * that deals in bytes and statuses. take_request decodes and stores the request, run hands it to
 * the service's operation, and encode_result awaits the result, checks its size and encodes it.
 * run moves the stored request out, so an object serves one call.
 */
#include "vorn_grpc/server/method_call.h"

#include <utility>

#include "vorn_grpc/codec/decode.h"
#include "vorn_grpc/server/call_statuses.h"

namespace vorn::grpc::worker_service_server {
namespace {

// The methods share this signature, so one template serves them and only the stored member pointer
// selects the operation.
template <typename Req, typename Resp>
using Operation = boost::asio::awaitable<CallResult<Resp>> (WorkerService::*)(CallRequest<Req>);

template <typename Req, typename Resp>
class TypedMethodCall final : public MethodCall {
 public:
  explicit TypedMethodCall(Operation<Req, Resp> op) : op_(op) {}

  std::optional<GrpcStatus> take_request(std::string_view bytes) override {
    auto decoded = codec::decode<Req>(bytes);
    if (!decoded.ok()) return decode_failure_status(decoded.error());
    // Assigned only after a successful decode; a failure leaves request_ as it was.
    request_ = std::move(decoded).value();
    return std::nullopt;
  }

  std::optional<GrpcStatus> check_extra_message(std::string_view bytes) override {
    // Decoding into a separate message keeps the first one in request_ intact for run.
    Req dropped;
    auto status = codec::decode_into(bytes, dropped);
    if (!status.ok()) return decode_failure_status(status.error());
    return std::nullopt;
  }

  boost::asio::awaitable<CallOutcome> run(std::shared_ptr<WorkerService> service,
                                          Metadata metadata, std::string peer) override {
    // The operation is started here, outside any coroutine frame: g++ 12
    // warns (falsely) about an uninitialised temporary when a member-pointer
    // call sits inside a coroutine.
    boost::asio::awaitable<CallResult<Resp>> operation =
        ((*service).*op_)(CallRequest<Req>{std::move(request_), std::move(metadata), std::move(peer)});
    // Because run is not a coroutine, an exception from the member call above leaves run directly
    // and not through the awaitable, so callers must catch around the call too.
    return encode_result(std::move(service), std::move(operation));
  }

 private:
  // `service` keeps the implementation alive while its operation runs.
  static boost::asio::awaitable<CallOutcome> encode_result(
      std::shared_ptr<WorkerService> service, boost::asio::awaitable<CallResult<Resp>> operation) {
    CallResult<Resp> result = co_await std::move(operation);
    // The operation has ended, so the implementation is let go before the response is measured and
    // encoded.
    service.reset();
    if (!result.is_response()) co_return std::move(result.status());
    // The length is known before encoding, so an unframeable response is
    // refused without building it.
    if (auto refused = check_response_length(result.response().message.ByteSizeLong())) {
      co_return std::move(*refused);
    }
    co_return EncodedResponse{codec::encode(result.response().message),
                              std::move(result.response().metadata)};
  }

  Operation<Req, Resp> op_;
  Req request_;
};

}  // namespace

std::unique_ptr<MethodCall> make_method_call(std::string_view path) {
  if (path == kAddShardPath) {
    return std::make_unique<TypedMethodCall<AddShardRequest, AddShardResponse>>(
        &WorkerService::add_shard);
  }
  if (path == kCompactFragmentsPath) {
    return std::make_unique<TypedMethodCall<CompactFragRequest, CompactFragResponse>>(
        &WorkerService::compact_fragments);
  }
  if (path == kImportWritePath) {
    return std::make_unique<TypedMethodCall<ImportWriteRequest, ImportWriteResponse>>(
        &WorkerService::import_write);
  }
  // The reactor answers UNIMPLEMENTED on this null.
  return nullptr;
}

}  // namespace vorn::grpc::worker_service_server
