#include "worker/manager_shard_writers.h"

namespace asio = boost::asio;

namespace vorn::worker {

namespace {
class FinishedWriter final : public RemovedShardWriter {
 public:
  asio::awaitable<void> shutdown() override { co_return; }
};
}  // namespace

asio::awaitable<base::Status> ManagerShardWriters::add_shard(
    shard::utils::ShardMeta meta, shard::utils::schema::IndexMeta index, shard::utils::GrpcMetaClient client,
    std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> paths, MetaReresolve reresolve) {
  base::Status added = co_await manager_.add_shard(std::move(client), meta, index, std::move(paths),
                                                   /*oneshot=*/false, std::move(reresolve));
  co_return added;
}

asio::awaitable<std::unique_ptr<RemovedShardWriter>> ManagerShardWriters::take_shard(uint64_t shard_id) {
  const bool kept = manager_.contains(shard_id);
  co_await manager_.remove_shard(shard_id);  // logs "remove_shard not found" when none is kept
  if (!kept) co_return nullptr;
  co_return std::make_unique<FinishedWriter>();
}

asio::awaitable<void> ManagerShardWriters::shutdown() { co_await manager_.shutdown(); }

}  // namespace vorn::worker
