// The operation stamps of an index writer: one counter shared by the writer
// and its segment updater, so stamps are unique and increase in the order
// they are taken.
#pragma once

#include <atomic>
#include <cstdint>

namespace fulmex::indexer {

class OpstampCounter {
 public:
  // Starts at `first`: the opstamp of the last commit.
  explicit OpstampCounter(uint64_t first) : next_(first) {}
  OpstampCounter(const OpstampCounter&) = delete;
  OpstampCounter& operator=(const OpstampCounter&) = delete;

  // The current value; the counter moves one on, in one atomic step.
  uint64_t next_opstamp() { return next_.fetch_add(1, std::memory_order_acq_rel); }
  // The value the next call of next_opstamp will return.
  uint64_t peek() const { return next_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> next_;
};

}  // namespace fulmex::indexer
