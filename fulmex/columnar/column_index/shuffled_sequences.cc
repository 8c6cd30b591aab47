// Sequences of a shuffled merge: the new rows in order, each looked up in
// the column index of the segment its old row came from.
#include <fmt/format.h>

#include "fulmex/columnar/column_index/merge_sequences.h"
#include "fulmex/common/panic.h"

namespace fulmex::columnar::column_index {

namespace {

// Holds the position in the merge order for the two cursors below. It survives between next_batch
// calls, so after a full batch the next one resumes at the first new row not yet examined.
class ShuffledCursorBase : public column_values::Cursor<uint32_t> {
 public:
  ShuffledCursorBase(std::span<const ColumnIndex> columns, const ShuffleMergeOrder& order)
      : columns_(columns), addrs_(order.new_row_id_to_old_row_id) {}

 protected:

  bool done() const { return new_row_ >= addrs_.size(); }

  // The column of the next new row's old segment, and that old row.
  std::pair<const ColumnIndex*, uint32_t> old_row() const {
    const RowAddr& addr = addrs_[new_row_];
    if (addr.segment_ord >= columns_.size()) {
      common::panic(fmt::format("merge row address names segment {} of {}", addr.segment_ord, columns_.size()));
    }
    return {&columns_[addr.segment_ord], addr.row_id};
  }

  std::span<const ColumnIndex> columns_;
  std::span<const RowAddr> addrs_;
  uint32_t new_row_ = 0;
};

class ShuffledRowsCursor final : public ShuffledCursorBase {
 public:
  using ShuffledCursorBase::ShuffledCursorBase;

  size_t next_batch(std::span<uint32_t> out) override {
    size_t n = 0;
    for (; n < out.size() && !done(); ++new_row_) {
      auto [column, row] = old_row();
      // Writes the new id, not the old: old rows present, absent, present give 0, 2. Absent rows
      // take no slot and the scan goes on, so a batch falls short only when the order has ended.
      if (column->has_value(row)) out[n++] = new_row_;
    }
    return n;
  }
};

class ShuffledOffsetsCursor final : public ShuffledCursorBase {
 public:
  using ShuffledCursorBase::ShuffledCursorBase;

  size_t next_batch(std::span<uint32_t> out) override {
    size_t n = 0;
    // The leading 0 comes even for an order with no rows, and once per cursor; an empty `out`
    // leaves it pending.
    if (!emitted_zero_ && !out.empty()) {
      out[n++] = 0;
      emitted_zero_ = true;
    }
    for (; n < out.size() && !done(); ++new_row_) {
      auto [column, row] = old_row();
      uint32_t count = column->value_row_ids(row).len();
      // A row without values adds no entry, which keeps the offsets in line with
      // ShuffledRowsCursor: value counts 2, 0, 3 give 0, 2, 5. The total carries over to the next
      // batch.
      if (count == 0) continue;
      total_ += count;
      out[n++] = total_;
    }
    return n;
  }

 private:
  bool emitted_zero_ = false;
  uint32_t total_ = 0;
};

}  // namespace

std::unique_ptr<column_values::Cursor<uint32_t>> ShuffledIndex::boxed_iter() const {
  return std::make_unique<ShuffledRowsCursor>(columns_, order_);
}

std::unique_ptr<column_values::Cursor<uint32_t>> ShuffledMultivaluedIndex::boxed_iter() const {
  return std::make_unique<ShuffledOffsetsCursor>(columns_, order_);
}

}  // namespace fulmex::columnar::column_index
