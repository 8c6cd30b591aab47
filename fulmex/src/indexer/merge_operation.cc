#include "fulmex/src/indexer/merge_operation.h"

#include <algorithm>

namespace fulmex::indexer {

MergeOperation::MergeOperation(MergeOperationInventory& inventory, uint64_t delete_opstamp,
                               std::vector<index::SegmentId> segment_ids)
    : inner_(std::make_shared<Tracked>(
          InnerMergeOperation{std::move(segment_ids), delete_opstamp}, inventory.state_)) {
  std::lock_guard lock(inner_->state->mu);
  auto& live = inner_->state->live;
  // Expired entries are dropped here so the list stays as long as the live set.
  live.erase(std::remove_if(live.begin(), live.end(), [](const auto& w) { return w.expired(); }),
             live.end());
  live.push_back(inner_);
  ++inner_->state->num_live;
  inner_->state->cv.notify_all();
}

MergeOperation::Tracked::~Tracked() {
  std::lock_guard lock(state->mu);
  --state->num_live;
  state->cv.notify_all();
}

MergeOperationInventory::MergeOperationInventory() : state_(std::make_shared<MergeOperation::State>()) {}

std::unordered_set<index::SegmentId> MergeOperationInventory::ids_in_merge() const {
  std::vector<std::shared_ptr<MergeOperation::Tracked>> live;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& w : state_->live) {
      if (auto op = w.lock()) live.push_back(std::move(op));
    }
  }
  std::unordered_set<index::SegmentId> ids;
  for (const auto& op : live) ids.insert(op->op.segment_ids.begin(), op->op.segment_ids.end());
  // `live` may hold the last handle of an operation released meanwhile; its
  // destructor takes the mutex, which is free again here.
  return ids;
}

size_t MergeOperationInventory::num_live() const {
  std::lock_guard lock(state_->mu);
  return state_->num_live;
}

void MergeOperationInventory::wait_until_none_live() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->num_live == 0; });
}

}  // namespace fulmex::indexer
