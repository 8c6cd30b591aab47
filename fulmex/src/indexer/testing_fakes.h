// Test doubles for the indexer tests: a delete-queue cursor over a fixed
// list of opstamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fulmex/src/indexer/segment_entry.h"

namespace fulmex::indexer::testing {

// A cursor over shared opstamps; `position` is this copy's own.
class FakeCursor final : public DeleteQueuePosition {
 public:
  explicit FakeCursor(std::shared_ptr<std::vector<uint64_t>> queue, size_t position = 0)
      : queue_(std::move(queue)), position_(position) {}
  std::unique_ptr<DeleteQueuePosition> clone() const override {
    return std::make_unique<FakeCursor>(queue_, position_);
  }
  std::optional<uint64_t> pending_opstamp() override {
    if (position_ >= queue_->size()) return std::nullopt;
    return (*queue_)[position_];
  }
  // Moves past every operation stamped below `opstamp`.
  void skip_below(uint64_t opstamp) {
    while (position_ < queue_->size() && (*queue_)[position_] < opstamp) ++position_;
  }
  size_t position() const { return position_; }

 private:
  std::shared_ptr<std::vector<uint64_t>> queue_;
  size_t position_;
};

}  // namespace fulmex::indexer::testing
