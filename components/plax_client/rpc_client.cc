#include "plax_client/rpc_client.h"

#include "dwirl/pool/thread_pool.h"

namespace plax_client {

dwirl::future::Task<vorn::base::Result<std::unique_ptr<RpcClient>, Error>> RpcClient::new_async(
    Config, std::shared_ptr<plax_proto::grpc::Environment>, std::shared_ptr<security::SecurityManager>) {
  co_return PLAX_OTHER_ERROR("endpoints are invalid");
}

RpcClient::RpcClient(uint64_t cluster_id, std::shared_ptr<util::Client> shared_client,
                     std::shared_ptr<dwirl::pool::ThreadPool> monitor_pool,
                     std::shared_ptr<plax_proto::grpc::Environment> env)
    : cluster_id_(cluster_id),
      shared_client_(std::move(shared_client)),
      monitor_pool_(std::move(monitor_pool)),
      env_(std::move(env)) {}

RpcClient::~RpcClient() = default;

dwirl::future::Task<TsoResult> RpcClient::get_tso() const { return batch_get_tso(1); }

dwirl::future::Task<TsoResult> RpcClient::batch_get_tso(uint32_t) const {
  co_return PLAX_OTHER_ERROR("not connected");
}

const FeatureGate& RpcClient::feature_gate() const {
  static const FeatureGate gate;
  return gate;
}

}  // namespace plax_client
