/*
 * Forwards the set's calls to the shard writer manager, and wraps a writer that is taken out so
 * that it can be stopped apart from the manager. Taking one only moves it into the wrapper; it is
 * shut down when the caller awaits the wrapper's shutdown.
 */
#include "worker/manager_shard_writers.h"

namespace asio = boost::asio;

namespace vorn::worker {

namespace {
// A writer taken out of the manager, still running until shutdown is awaited.
class TakenWriter final : public RemovedShardWriter {
 public:
  explicit TakenWriter(shard::writer::ShardWriter writer) : writer_(std::move(writer)) {}
  asio::awaitable<void> shutdown() override {
    if (!writer_) co_return;
    shard::writer::ShardWriter writer = std::move(*writer_);
    // Moving from an optional's value leaves the optional engaged, so without this reset a second
    // shutdown() would pass the check above and shut down a moved-from writer.
    writer_.reset();
    co_await std::move(writer).shutdown();
  }

 private:
  std::optional<shard::writer::ShardWriter> writer_;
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
  std::optional<shard::writer::ShardWriter> writer = manager_.take_shard(shard_id);  // logs "remove_shard not found"
  if (!writer) co_return nullptr;
  co_return std::make_unique<TakenWriter>(std::move(*writer));
}

asio::awaitable<void> ManagerShardWriters::shutdown() { co_await manager_.shutdown(); }

}  // namespace vorn::worker
