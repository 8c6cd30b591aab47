// Where the rows of the input segments of a merge go in the merged segment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "fulmex/bitpacker/bit_set.h"

namespace fulmex::columnar::column_index {

// The surviving rows of one input segment; iterating gives them in
// increasing order.
using AliveBitSet = bitpacker::ReadOnlyBitSet;

// The segments' rows one after the other, in segment order.
class StackMergeOrder {
 public:
  StackMergeOrder() = default;
  // From the row count of every input segment, in order.
  static StackMergeOrder stack(std::span<const uint32_t> row_counts);

  size_t num_segments() const { return cumulated_row_ids_.size(); }
  // First new row of segment i. Precondition: i < num_segments().
  uint32_t offset(size_t i) const { return i == 0 ? 0 : cumulated_row_ids_[i - 1]; }
  // One past the last new row of segment i. Precondition as above.
  uint32_t end(size_t i) const { return cumulated_row_ids_[i]; }
  // Rows of the merged segment (0 without segments).
  uint32_t num_rows() const { return cumulated_row_ids_.empty() ? 0 : cumulated_row_ids_.back(); }

 private:
  std::vector<uint32_t> cumulated_row_ids_;
};

// The address of a row in an input segment.
struct RowAddr {
  uint32_t segment_ord = 0;
  uint32_t row_id = 0;
  friend bool operator==(const RowAddr&, const RowAddr&) = default;
};

// An arbitrary placement of the surviving rows: the old row of every new
// row, in new-row order, and one optional alive set per input segment.
struct ShuffleMergeOrder {
  std::vector<RowAddr> new_row_id_to_old_row_id;
  std::vector<std::optional<AliveBitSet>> alive_bitsets;

  uint32_t num_rows() const { return static_cast<uint32_t>(new_row_id_to_old_row_id.size()); }
};

using MergeRowOrder = std::variant<StackMergeOrder, ShuffleMergeOrder>;

inline StackMergeOrder StackMergeOrder::stack(std::span<const uint32_t> row_counts) {
  StackMergeOrder order;
  order.cumulated_row_ids_.reserve(row_counts.size());
  uint32_t total = 0;
  for (uint32_t count : row_counts) {
    total += count;
    order.cumulated_row_ids_.push_back(total);
  }
  return order;
}

}  // namespace fulmex::columnar::column_index
