// The three operations of vorn.WorkerService on this node. Each checks its
// request, runs its core operation and answers Success or UnknownError; the
// one gRPC error is ImportWrite without a file location.
#pragma once

#include <memory>

#include "vorn_grpc/server/worker_service.h"
#include "vorn_shard/config/worker_node_config.h"
#include "vorn_shard/utils/frag_id/frag_path_generator.h"
#include "worker/shard_writers.h"
#include "worker/worker_node_service.h"

namespace vorn::worker {

// The ImportWrite request as log lines show it: the debug form with the
// credentials of both storage URLs replaced.
std::string import_request_log_form(const vorn::ImportWriteRequest& request);

class WorkerGrpcServiceImpl final : public vorn::grpc::WorkerService {
 public:
  WorkerGrpcServiceImpl(DispatchShardWriter dispatch, shard::config::WorkerNodeConfig config,
                        std::shared_ptr<WorkerNodeServiceCore> core,
                        std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> paths)
      : dispatch_(std::move(dispatch)),
        config_(std::move(config)),
        core_(std::move(core)),
        paths_(std::move(paths)) {}

  boost::asio::awaitable<vorn::grpc::CallResult<vorn::AddShardResponse>> add_shard(
      vorn::grpc::CallRequest<vorn::AddShardRequest> request) override;
  boost::asio::awaitable<vorn::grpc::CallResult<vorn::CompactFragResponse>> compact_fragments(
      vorn::grpc::CallRequest<vorn::CompactFragRequest> request) override;
  boost::asio::awaitable<vorn::grpc::CallResult<vorn::ImportWriteResponse>> import_write(
      vorn::grpc::CallRequest<vorn::ImportWriteRequest> request) override;

 private:
  const DispatchShardWriter dispatch_;
  const shard::config::WorkerNodeConfig config_;
  const std::shared_ptr<WorkerNodeServiceCore> core_;
  const std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> paths_;
};

}  // namespace vorn::worker
