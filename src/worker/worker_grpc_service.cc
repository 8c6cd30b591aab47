/*
 * Answers the worker's gRPC calls by handing each request to the shared node core and turning its
 * result into a response. Failures of the core are logged here and reach the caller only as
 * UnknownError in the response's status field, so the reason is found in this node's log. The log
 * helpers render requests in debug form, with storage credentials replaced for imports.
 */
#include "worker/worker_grpc_service.h"

#include <fmt/format.h>

#include "base/log.h"
#include "vorn_grpc/lib/debug_form.h"
#include "vorn_shard/backend/backend.h"

namespace asio = boost::asio;

namespace vorn::worker {

namespace {
constexpr std::string_view kHandlerTarget = "vorn::worker::worker_server";

// Works for each response type with a set_status() taking an ErrorCode; the handlers' co_return
// then wraps the message in a CallResult.
template <typename Resp>
Resp with_status(vorn::ErrorCode code) {
  Resp r;
  r.set_status(code);
  return r;
}

// "None" or "Some(SMH ...)", as the debug form writes an optional message.
std::string shard_header_form(const vorn::CompactFragRequest& request) {
  if (!request.has_shard()) return "None";
  return "Some(" + vorn::grpc::debug_string(request.shard()) + ")";
}
}  // namespace

// Works on a copy, because the request itself must keep its real file location for the import.
std::string import_request_log_form(const vorn::ImportWriteRequest& request) {
  vorn::ImportWriteRequest shown = request;
  // The debug form already hides frag_prefix's keys; the file location can
  // carry them too.
  shown.set_file_location(shard::backend::redact_backend_url(request.file_location()));
  return vorn::grpc::debug_string(shown);
}

asio::awaitable<vorn::grpc::CallResult<vorn::AddShardResponse>> WorkerGrpcServiceImpl::add_shard(
    vorn::grpc::CallRequest<vorn::AddShardRequest> request) {
  // The core puts this word in front of its log lines and some error texts, to show where the
  // registration came from.
  std::string source = "rpc";
  base::Status added = co_await core_->add_shard(dispatch_, request.message, paths_, std::move(source));
  if (!added.ok()) {
    base::log::target(kHandlerTarget).error("add_shard={}", added.error().to_string());
    co_return with_status<vorn::AddShardResponse>(vorn::UnknownError);
  }
  co_return with_status<vorn::AddShardResponse>(vorn::Success);
}

asio::awaitable<vorn::grpc::CallResult<vorn::CompactFragResponse>> WorkerGrpcServiceImpl::compact_fragments(
    vorn::grpc::CallRequest<vorn::CompactFragRequest> request) {
  auto& log = base::log::target(kHandlerTarget);
  const vorn::CompactFragRequest& req = request.message;
  // The path for the new fragment is made before the core is called, so a failure here ends the
  // call with no compaction started.
  base::Result<std::string> path = co_await paths_->new_path(req.table_id(), req.index_id());
  if (!path.ok()) {
    log.error("compact_fragments: failed to generate new frag path, err={}", path.error().message());
    co_return with_status<vorn::CompactFragResponse>(vorn::UnknownError);
  }
  base::Status started = co_await core_->compact_fragments(req, config_, std::move(*path));
  if (!started.ok()) {
    // A warning, while the path failure above is an error; both give the caller the same
    // UnknownError.
    log.warn("compact_fragments: failed to schedule compaction, err={}, shard={}", started.error().message(),
             shard_header_form(req));
    co_return with_status<vorn::CompactFragResponse>(vorn::UnknownError);
  }
  log.info("compact_fragments: scheduled successful={}", shard_header_form(req));
  co_return with_status<vorn::CompactFragResponse>(vorn::Success);
}

asio::awaitable<vorn::grpc::CallResult<vorn::ImportWriteResponse>> WorkerGrpcServiceImpl::import_write(
    vorn::grpc::CallRequest<vorn::ImportWriteRequest> request) {
  const vorn::ImportWriteRequest& req = request.message;
  // Tested before the core is called, so such a request starts no import. An unset field and an
  // empty string read the same here.
  if (req.file_location().empty()) {
    co_return vorn::grpc::GrpcStatus{vorn::grpc::GrpcCode::kInvalidArgument,
                                     "Missing import file location in ImportWriteRequest",
                                     {}};
  }
  base::Status started = co_await core_->import_write(req, config_.s3, config_.frag_writer, paths_);
  if (!started.ok()) {
    // The request goes through import_request_log_form() and not straight to debug_string(), which
    // would print the file location with its credentials.
    base::log::target(kHandlerTarget)
        .warn("import_write call return, req={}, err={}", import_request_log_form(req), started.error().message());
    co_return with_status<vorn::ImportWriteResponse>(vorn::UnknownError);
  }
  co_return with_status<vorn::ImportWriteResponse>(vorn::Success);
}

}  // namespace vorn::worker
