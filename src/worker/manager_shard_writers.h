// The process's shard writers: the shard writer manager behind the node's
// ShardWriterSet interface.
#pragma once

#include "vorn_shard/writer/shard_writer_manager.h"
#include "worker/shard_writers.h"

namespace vorn::worker {

class ManagerShardWriters final : public ShardWriterSet {
 public:
  explicit ManagerShardWriters(shard::writer::ShardWriterManager manager) : manager_(std::move(manager)) {}

  boost::asio::awaitable<base::Status> add_shard(shard::utils::ShardMeta meta, shard::utils::schema::IndexMeta index,
                                                 shard::utils::GrpcMetaClient client,
                                                 std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> paths,
                                                 MetaReresolve reresolve) override;

  // Hands the writer out still running: the caller shuts it down once its
  // locks are released.
  boost::asio::awaitable<std::unique_ptr<RemovedShardWriter>> take_shard(uint64_t shard_id) override;

  boost::asio::awaitable<void> shutdown() override;

  const shard::writer::ShardWriterManager& manager() const { return manager_; }

 private:
  shard::writer::ShardWriterManager manager_;
};

}  // namespace vorn::worker
