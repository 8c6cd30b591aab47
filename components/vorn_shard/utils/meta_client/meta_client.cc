/*
 * Sends reports to the meta service and turns each outcome into a result or status. Every
 * operation awaits one call of the generated client, then passes the outcome to one of two
 * helpers. The appends use as_result, which hands back any response; the finish calls use
 * judge_finish, which also fails a response with a non-zero status and puts the request into the
 * error text.
 */
#include "vorn_shard/utils/meta_client/meta_client.h"

#include <variant>

#include <fmt/format.h>

#include "vorn_grpc/client/status_text.h"
#include "vorn_grpc/lib/debug_form.h"

namespace asio = boost::asio;

namespace vorn::shard::utils {
namespace {

template <typename Resp>
base::Result<Resp> as_result(vorn::grpc::GrpcResult<Resp> outcome) {
  // The failure test must come first: std::get throws std::bad_variant_access when the variant
  // holds the other alternative.
  if (auto* status = vorn::grpc::failed_status(outcome)) return vorn::grpc::grpc_status_error(*status);
  return std::get<Resp>(std::move(outcome));
}

// The finish calls' judgement: `label` names the request in the texts
// ("FinishCompactFragRequest", "FinishPartitionRequest"), `what` the report
// ("compact frag", "partition build").
template <typename Resp>
base::Status judge_finish(vorn::grpc::GrpcResult<Resp> outcome, std::string_view what,
                          std::string_view label, const google::protobuf::Message& request) {
  if (auto* status = vorn::grpc::failed_status(outcome)) {
    return vorn::grpc::grpc_status_error(*status).context(
        fmt::format("{}={}", label, vorn::grpc::debug(request)));
  }
  // The raw number: a value that is no ErrorCode member is reported as sent.
  const int code = static_cast<int>(std::get<Resp>(outcome).status());
  // Zero is the only success, so 16 and an undeclared number such as 99 both fail with their
  // number in the text.
  if (code != 0) {
    return base::Error(base::ErrorKind::kRemote,
                       fmt::format("Finish {} failed, status={}. {}={}", what, code, label,
                                   vorn::grpc::debug(request)));
  }
  return {};
}

}  // namespace

asio::awaitable<base::Result<vorn::AppendFragMetaResponse>> GrpcMetaClient::append_base_frag(
    vorn::AppendBaseFragMetaRequest request) {
  co_return as_result(co_await client_.append_base_frag_meta(request));
}

asio::awaitable<base::Result<vorn::AppendFragMetaResponse>> GrpcMetaClient::append_delta_frag(
    vorn::AppendDeltaFragMetaRequest request) {
  co_return as_result(co_await client_.append_delta_frag_meta(request));
}

asio::awaitable<base::Status> GrpcMetaClient::finish_compact_frags(
    vorn::FinishCompactFragRequest request) {
  // The request is a by-value parameter and so lives in the coroutine frame across the suspension;
  // judge_finish still needs it afterwards for the error text.
  auto outcome = co_await client_.finish_compact_fragments(request);
  co_return judge_finish(std::move(outcome), "compact frag", "FinishCompactFragRequest", request);
}

asio::awaitable<base::Status> GrpcMetaClient::finish_partition_build(
    int64_t table_id, int64_t index_id, uint64_t task_id, std::optional<std::string> error_text) {
  vorn::FinishImportPartitionBuildRequest request;
  request.set_table_id(table_id);
  request.set_index_id(index_id);
  request.set_task_id(task_id);
  // The presence of error_text decides, not its content: an empty string that is present still
  // reports UnknownError, with an empty message.
  request.set_status(error_text ? vorn::UnknownError : vorn::Success);
  request.set_error_message(error_text.value_or(std::string()));
  auto outcome = co_await client_.finish_import_partition_build(request);
  co_return judge_finish(std::move(outcome), "partition build", "FinishPartitionRequest", request);
}

}  // namespace vorn::shard::utils
