/*
 * Merges several sorted streams through a heap that holds at most one slot per stream. Union::next
 * takes the smallest slot, then drains the other slots with the same key, refilling each from its
 * own stream. The first slot stays in prev_ until the following call, because the returned key
 * view points into it. The merge relies on each stream yielding its keys in increasing order.
 */
#include "fulmex/fulmex-fst/raw/union.h"

#include <algorithm>

namespace fulmex::fst::raw {
namespace {
// std heap functions build a max-heap: "greater" puts the smallest in front.
struct Greater {
  // Keys compare as unsigned bytes and a prefix sorts first, so "ab" comes out before "abc".
  bool operator()(const StreamHeap::Slot& a, const StreamHeap::Slot& b) const {
    const auto cmp = std::lexicographical_compare_three_way(a.key.begin(), a.key.end(),
                                                            b.key.begin(), b.key.end());
    if (cmp != 0) return cmp > 0;
    return a.output > b.output;
  }
};
}  // namespace

StreamHeap::StreamHeap(std::vector<std::unique_ptr<Streamer>> streams)
    : streams_(std::move(streams)) {
  heap_.reserve(streams_.size());
  for (size_t i = 0; i < streams_.size(); ++i) {
    Slot slot;
    slot.idx = i;
    // This buffer travels with the slot through pop and refill, so later keys reuse its capacity.
    slot.key.reserve(64);
    refill(std::move(slot));
  }
}

std::optional<StreamHeap::Slot> StreamHeap::pop() {
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), Greater{});
  Slot slot = std::move(heap_.back());
  heap_.pop_back();
  return slot;
}

void StreamHeap::refill(Slot slot) {
  std::optional<StreamItem> item = streams_[slot.idx]->next();
  if (!item) return;
  slot.key.assign(item->key.begin(), item->key.end());
  slot.output = item->out;
  heap_.push_back(std::move(slot));
  std::push_heap(heap_.begin(), heap_.end(), Greater{});
}

std::optional<Union::Item> Union::next() {
  // The held-back stream must rejoin the heap before the pop, or its next key would be missing
  // from the merge.
  if (prev_) {
    heap_.refill(std::move(*prev_));
    prev_.reset();
  }
  prev_ = heap_.pop();
  if (!prev_) return std::nullopt;
  values_.clear();
  values_.push_back(IndexedValue{prev_->idx, prev_->output});
  // If stream 0 holds "a" with 5 and stream 1 holds "a" with 3, the values become (1, 3), (0, 5).
  while (const StreamHeap::Slot* top = heap_.peek()) {
    if (top->key != prev_->key) break;
    StreamHeap::Slot same = *heap_.pop();
    values_.push_back(IndexedValue{same.idx, same.output});
    heap_.refill(std::move(same));
  }
  return Item{prev_->key, values_};
}

}  // namespace fulmex::fst::raw
