/*
 * Produces merged values batch by batch, with one cursor for stacked orders and one for shuffled
 * orders. Both copy ranges from the segments' columns into the caller's buffer and, when there are
 * remap tables, replace the values there in place. Traversal state lives in the cursor, so each
 * `boxed_iter` call starts from the beginning.
 */
#include "fulmex/columnar/merge/merged_values.h"

#include <algorithm>

namespace fulmex::columnar::merge {
namespace {

// With the table [0, 2], value 1 becomes 2 and value 7 becomes 0. For 128-bit values this does
// nothing.
template <typename T>
void remap_in_place(std::span<T> values, std::span<const uint64_t> table) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    for (T& v : values) v = v < table.size() ? table[v] : 0;
  }
}

}  // namespace

// Stacked: each segment's values in stored order, in ranges.
template <typename T>
class MergedColumnValues<T>::StackedCursor final : public column_values::Cursor<T> {
 public:
  explicit StackedCursor(const MergedColumnValues& owner) : owner_(owner) {}

  size_t next_batch(std::span<T> out) override {
    while (segment_ < owner_.columns_.size()) {
      const auto& column = owner_.columns_[segment_];
      const uint32_t num_vals = column ? column->values->num_vals() : 0;
      if (pos_ >= num_vals) {
        ++segment_;
        pos_ = 0;
        continue;
      }
      // A batch stops at the end of its segment, so one table serves it all: 5 values and a buffer
      // of 4 give batches of 4 and 1.
      const size_t n = std::min<size_t>(out.size(), num_vals - pos_);
      std::span<T> batch = out.first(n);
      column->values->get_range(pos_, batch);
      if (!owner_.remap_.empty()) remap_in_place(batch, owner_.remap_[segment_]);
      pos_ += static_cast<uint32_t>(n);
      return n;
    }
    return 0;
  }

 private:
  const MergedColumnValues& owner_;
  size_t segment_ = 0;
  uint32_t pos_ = 0;
};

// Shuffled: row by row in new order, each row's value range from its old
// segment. A row's range may straddle two batches.
template <typename T>
class MergedColumnValues<T>::ShuffledCursor final : public column_values::Cursor<T> {
 public:
  ShuffledCursor(const MergedColumnValues& owner, const column_index::ShuffleMergeOrder& order)
      : owner_(owner), rows_(order.new_row_id_to_old_row_id) {}

  size_t next_batch(std::span<T> out) override {
    size_t filled = 0;
    while (filled < out.size()) {
      // Finishes the current row before fetching another. Rows of 2, 0 and 3 values with a buffer
      // of 4 give 4 values, then 1.
      if (pos_ < end_) {
        const size_t n = std::min<size_t>(out.size() - filled, end_ - pos_);
        std::span<T> batch = out.subspan(filled, n);
        column_->values->get_range(pos_, batch);
        if (table_) remap_in_place(batch, *table_);
        pos_ += static_cast<uint32_t>(n);
        filled += n;
        continue;
      }
      if (next_row_ >= rows_.size()) break;
      const column_index::RowAddr addr = rows_[next_row_++];
      if (addr.segment_ord >= owner_.columns_.size()) continue;
      const auto& column = owner_.columns_[addr.segment_ord];
      if (!column) continue;
      column_ = &*column;
      table_ = owner_.remap_.empty() ? nullptr : &owner_.remap_[addr.segment_ord];
      const column_index::RowRange range = column->value_positions(addr.row_id);
      pos_ = range.start;
      end_ = range.end;
    }
    return filled;
  }

 private:
  const MergedColumnValues& owner_;
  std::span<const column_index::RowAddr> rows_;
  size_t next_row_ = 0;
  const reader::Column<T>* column_ = nullptr;
  const std::span<const uint64_t>* table_ = nullptr;
  // Equal bounds at the start force a row to be fetched before `column_` is used.
  uint32_t pos_ = 0;
  uint32_t end_ = 0;
};

template <typename T>
std::unique_ptr<column_values::Cursor<T>> MergedColumnValues<T>::boxed_iter() const {
  if (const auto* shuffled = std::get_if<column_index::ShuffleMergeOrder>(order_)) {
    return std::make_unique<ShuffledCursor>(*this, *shuffled);
  }
  return std::make_unique<StackedCursor>(*this);
}

// `boxed_iter` is defined only in this source file, so another value type needs its own line here.
template class MergedColumnValues<uint64_t>;
template class MergedColumnValues<column_values::u128>;

}  // namespace fulmex::columnar::merge
