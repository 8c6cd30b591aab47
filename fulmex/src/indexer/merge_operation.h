// Merge operations: a live handle that marks a set of segments as being
// merged, and the inventory of the live ones. A segment named by a live
// operation is offered to no merge policy.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "fulmex/src/index/segment_id.h"

namespace fulmex::indexer {

struct InnerMergeOperation {
  std::vector<index::SegmentId> segment_ids;
  // Deletes stamped below this are applied to the sources before merging.
  uint64_t delete_opstamp = 0;
};

class MergeOperationInventory;

// A shared handle; the operation stays live until its last copy goes.
class MergeOperation {
 public:
  // Registers a new operation in `inventory`; the handle may outlive it.
  MergeOperation(MergeOperationInventory& inventory, uint64_t delete_opstamp,
                 std::vector<index::SegmentId> segment_ids);

  const std::vector<index::SegmentId>& segment_ids() const { return inner_->op.segment_ids; }
  uint64_t delete_opstamp() const { return inner_->op.delete_opstamp; }

 private:
  friend class MergeOperationInventory;
  struct State;
  struct Tracked {
    Tracked(InnerMergeOperation o, std::shared_ptr<State> s) : op(std::move(o)), state(std::move(s)) {}
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    ~Tracked();  // leaves the inventory and wakes its waiters
    InnerMergeOperation op;
    std::shared_ptr<State> state;
  };
  std::shared_ptr<Tracked> inner_;
};

// One per segment updater. Thread-safe; its mutex is held only while the
// live list changes or is read, never together with another lock.
class MergeOperationInventory {
 public:
  MergeOperationInventory();
  MergeOperationInventory(const MergeOperationInventory&) = delete;
  MergeOperationInventory& operator=(const MergeOperationInventory&) = delete;

  // Every segment id named by an operation that is live now.
  std::unordered_set<index::SegmentId> ids_in_merge() const;
  // Number of live operations.
  size_t num_live() const;
  // Blocks until no operation is live; returns at once when none is.
  void wait_until_none_live() const;

 private:
  friend class MergeOperation;
  std::shared_ptr<MergeOperation::State> state_;
};

struct MergeOperation::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::weak_ptr<Tracked>> live;  // guarded by mu
  size_t num_live = 0;                       // guarded by mu
};

}  // namespace fulmex::indexer
