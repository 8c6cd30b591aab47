// The lazy row and offset sequences of a merged column index. Nothing is
// materialised: each boxed_iter call walks the input column indexes again,
// because the value codecs traverse the start offsets more than once.
//
// Every sequence borrows the input columns and the merge order; both must
// outlive it and every cursor it hands out.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "fulmex/columnar/column_index/column_index.h"
#include "fulmex/columnar/column_index/merge_row_order.h"

namespace fulmex::columnar::column_index {

// New row ids of the rows with at least one value, segments stacked in order.
// Precondition: one column per segment of `order`.
class StackedDocIdsWithValues final : public RowIds {
 public:
  StackedDocIdsWithValues(std::span<const ColumnIndex> columns, const StackMergeOrder& order)
      : columns_(columns), order_(order) {}
  std::unique_ptr<column_values::Cursor<uint32_t>> boxed_iter() const override;

 private:
  std::span<const ColumnIndex> columns_;
  const StackMergeOrder& order_;
};

// The rows of a stacked merge whose cardinality is at most Optional: the
// same walk, which for inputs of one value or none yields the present rows.
using StackedOptionalIndex = StackedDocIdsWithValues;

// 0, then the running total of values after each row that
// StackedDocIdsWithValues yields (the two line up entry for entry).
class StackedStartOffsets final : public RowIds {
 public:
  StackedStartOffsets(std::span<const ColumnIndex> columns, const StackMergeOrder& order)
      : columns_(columns), order_(order) {}
  std::unique_ptr<column_values::Cursor<uint32_t>> boxed_iter() const override;

 private:
  std::span<const ColumnIndex> columns_;
  const StackMergeOrder& order_;
};

// New row ids, in new-row order, whose old row has at least one value.
// Precondition: every old address names a segment of `columns`; otherwise
// the process stops.
class ShuffledIndex final : public RowIds {
 public:
  ShuffledIndex(std::span<const ColumnIndex> columns, const ShuffleMergeOrder& order)
      : columns_(columns), order_(order) {}
  std::unique_ptr<column_values::Cursor<uint32_t>> boxed_iter() const override;

 private:
  std::span<const ColumnIndex> columns_;
  const ShuffleMergeOrder& order_;
};

// 0, then the running total of values after each new row that has at least
// one value. Same precondition as ShuffledIndex.
class ShuffledMultivaluedIndex final : public RowIds {
 public:
  ShuffledMultivaluedIndex(std::span<const ColumnIndex> columns, const ShuffleMergeOrder& order)
      : columns_(columns), order_(order) {}
  std::unique_ptr<column_values::Cursor<uint32_t>> boxed_iter() const override;

 private:
  std::span<const ColumnIndex> columns_;
  const ShuffleMergeOrder& order_;
};

}  // namespace fulmex::columnar::column_index
