// The column index of a merged column, for the new row numbering, computed
// lazily from the inputs' column indexes when it is serialized.
#pragma once

#include <span>

#include "fulmex/columnar/column_index/column_index.h"
#include "fulmex/columnar/column_index/merge_row_order.h"

namespace fulmex::columnar::column_index {

// The merged column index of `columns` (one per input segment, in segment
// order; EmptyIndex for a segment lacking the column). Its cardinality:
// stacked, the largest input cardinality; shuffled, per segment its own
// without an alive set, else the largest its alive rows show (rows are read
// only until the input's own cardinality is reached). The result's
// sequences borrow `columns` and `order`: both must outlive it and its
// serialization. Fails with kInvalidInput when the order does not have
// exactly one entry per column (stacked row counts, or shuffled alive sets):
// a segment left out would be read out of range or its values miscounted.
IoResult<SerializableColumnIndex> merge_column_index(std::span<const ColumnIndex> columns,
                                                     const MergeRowOrder& order);
IoResult<SerializableColumnIndex> merge_column_index(std::span<const ColumnIndex> columns,
                                                     const StackMergeOrder& order);
IoResult<SerializableColumnIndex> merge_column_index(std::span<const ColumnIndex> columns,
                                                     const ShuffleMergeOrder& order);
// The result would borrow a temporary order.
IoResult<SerializableColumnIndex> merge_column_index(std::span<const ColumnIndex>, MergeRowOrder&&) = delete;
IoResult<SerializableColumnIndex> merge_column_index(std::span<const ColumnIndex>, StackMergeOrder&&) = delete;
IoResult<SerializableColumnIndex> merge_column_index(std::span<const ColumnIndex>, ShuffleMergeOrder&&) = delete;

}  // namespace fulmex::columnar::column_index
