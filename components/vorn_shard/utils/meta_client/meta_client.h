// The worker node's four reports to the meta service: registering a base or a
// delta fragment, a finished compaction and the outcome of an import.
//
// `MetaClient` is what the uploader, the shard writer and the import writer
// take as a type parameter; `GrpcMetaClient` is its implementation over the
// generated `vorn.MetaService` client. Nothing here logs: callers do.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vorn_grpc/client/meta_service_client.h"
#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::shard::utils {

template <typename C>
concept MetaClient = requires(C& c, vorn::AppendBaseFragMetaRequest base,
                              vorn::AppendDeltaFragMetaRequest delta,
                              vorn::FinishCompactFragRequest compact, int64_t id, uint64_t task,
                              std::optional<std::string> error_text) {
  { c.append_base_frag(base) } -> std::same_as<boost::asio::awaitable<base::Result<vorn::AppendFragMetaResponse>>>;
  { c.append_delta_frag(delta) } -> std::same_as<boost::asio::awaitable<base::Result<vorn::AppendFragMetaResponse>>>;
  { c.finish_compact_frags(compact) } -> std::same_as<boost::asio::awaitable<base::Status>>;
  { c.finish_partition_build(id, id, task, error_text) } -> std::same_as<boost::asio::awaitable<base::Status>>;
};

// Holds only the generated client: no cache and no knowledge of leader
// changes, so it stays bound to the leader its channel was opened to. Copies
// share the channel (and its connection). Each operation is one unary call,
// never retried here; a failure leaves the client usable. The call deadline
// and the bounded wait for a READY channel are the generated client's
// (meta_service_client.h), so a hung meta service shows as status 4 instead
// of freezing its caller. Every operation takes its request by value, so the
// caller's copy need not outlive the call.
class GrpcMetaClient {
 public:
  explicit GrpcMetaClient(vorn::grpc::MetaServiceClient client) : client_(std::move(client)) {}

  // The response whatever its `status` (the uploader judges it); a gRPC
  // status, also "Service was not ready: {}" (code 2) and transport failures,
  // is the error, as grpc_status_error gives it.
  boost::asio::awaitable<base::Result<vorn::AppendFragMetaResponse>> append_base_frag(
      vorn::AppendBaseFragMetaRequest request);
  boost::asio::awaitable<base::Result<vorn::AppendFragMetaResponse>> append_delta_frag(
      vorn::AppendDeltaFragMetaRequest request);

  // Success only for a response with status 0. A gRPC status fails with
  // "FinishCompactFragRequest={debug form}" caused by it; another status with
  // "Finish compact frag failed, status={n}. FinishCompactFragRequest={...}".
  boost::asio::awaitable<base::Status> finish_compact_frags(vorn::FinishCompactFragRequest request);

  // Builds and sends FinishImportPartitionBuildRequest: status UnknownError
  // with `error_text` as its message, or Success with an empty one when there
  // is none; never any fragment. Errors as finish_compact_frags, with
  // "FinishPartitionRequest={...}" and "Finish partition build failed, ...".
  // The response's own error_message is never read.
  boost::asio::awaitable<base::Status> finish_partition_build(int64_t table_id, int64_t index_id,
                                                              uint64_t task_id,
                                                              std::optional<std::string> error_text);

 private:
  vorn::grpc::MetaServiceClient client_;
};

static_assert(MetaClient<GrpcMetaClient>);

}  // namespace vorn::shard::utils
