// The shared state of one channel generation of an index writer, and the
// guard every indexing worker holds on it: a worker that ends without
// disarming its guard (an error, an exception) marks the generation dead,
// so the writer stops accepting documents instead of queueing them for
// nobody.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "fulmex/src/indexer/index_writer/operation_channel.h"

namespace fulmex::indexer::index_writer {

class IndexWriterStatus {
 public:
  explicit IndexWriterStatus(OperationReceiver receiver) : receiver_(std::move(receiver)) {}

  bool is_alive() const { return alive_.load(std::memory_order_relaxed); }
  // A copy of the receiver new workers start from; none once killed.
  std::optional<OperationReceiver> operation_receiver() const {
    std::shared_lock lock(mu_);
    return receiver_;
  }
  // Clears `alive` and drops the receiver. Idempotent.
  void kill() {
    alive_.store(false, std::memory_order_relaxed);
    std::optional<OperationReceiver> dropped;
    {
      std::unique_lock lock(mu_);
      dropped.swap(receiver_);
    }
  }

 private:
  std::atomic<bool> alive_{true};
  mutable std::shared_mutex mu_;
  std::optional<OperationReceiver> receiver_;  // guarded by mu_
};

// Kills its status when dropped while armed. Move-only.
class IndexWriterBomb {
 public:
  explicit IndexWriterBomb(std::shared_ptr<IndexWriterStatus> status) : status_(std::move(status)) {}
  IndexWriterBomb(IndexWriterBomb&& other) noexcept : status_(std::move(other.status_)) {}
  IndexWriterBomb& operator=(IndexWriterBomb&&) = delete;
  IndexWriterBomb(const IndexWriterBomb&) = delete;
  IndexWriterBomb& operator=(const IndexWriterBomb&) = delete;
  ~IndexWriterBomb() {
    if (status_) status_->kill();
  }
  void disarm() { status_.reset(); }

 private:
  std::shared_ptr<IndexWriterStatus> status_;
};

}  // namespace fulmex::indexer::index_writer
