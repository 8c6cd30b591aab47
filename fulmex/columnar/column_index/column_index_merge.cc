/*
 * Settles the cardinality of the merged column first, then wraps sequences over the inputs that
 * fit it. The variant overload hands over to the stacked or the shuffled one, and both refuse an
 * order whose segment count differs from the columns before they look at a row. The cardinality
 * then picks the result: no sequence for full, row ids for optional, row ids plus start offsets
 * for multivalued. Widening with std::max relies on the enum running from full through optional to
 * multivalued.
 */
#include "fulmex/columnar/column_index/column_index_merge.h"

#include <fmt/format.h>

#include <algorithm>

#include "fulmex/columnar/column_index/merge_sequences.h"

namespace fulmex::columnar::column_index {

using common::IoError;

namespace {

// What one row asks of the merged column: 0 values give optional, 1 gives full, 3 give
// multivalued.
Cardinality classify(uint32_t num_values) {
  if (num_values == 0) return Cardinality::kOptional;
  return num_values == 1 ? Cardinality::kFull : Cardinality::kMultivalued;
}

// A segment's cardinality after its deletes: the rows that survive may need
// less than the column index was written for.
Cardinality surviving_cardinality(const ColumnIndex& column, const std::optional<AliveBitSet>& alive) {
  Cardinality own = column.get_cardinality();
  // A full column has one value in every row, so deletes cannot lower it and its rows need no
  // scan.
  if (!alive || own == Cardinality::kFull) return own;
  Cardinality found = Cardinality::kFull;
  for (uint32_t row : *alive) {
    found = std::max(found, classify(column.value_row_ids(row).len()));
    // No surviving row needs more than the column's own cardinality, so the scan can end here. An
    // alive set without rows skips the loop and leaves full.
    if (found >= own) return own;
  }
  return found;
}

// Stops at the first segment that needs several values per row.
Cardinality shuffled_cardinality(std::span<const ColumnIndex> columns, const ShuffleMergeOrder& shuffle) {
  Cardinality merged = Cardinality::kFull;
  // The caller has already refused unequal sizes; the smaller one bounds both subscripts.
  size_t n = std::min(columns.size(), shuffle.alive_bitsets.size());
  for (size_t i = 0; i < n && merged != Cardinality::kMultivalued; ++i) {
    merged = std::max(merged, surviving_cardinality(columns[i], shuffle.alive_bitsets[i]));
  }
  return merged;
}

}  // namespace

IoResult<SerializableColumnIndex> merge_column_index(std::span<const ColumnIndex> columns,
                                                     const MergeRowOrder& order) {
  // Points into the caller's variant rather than at a copy, since the result borrows the order.
  if (const auto* stack = std::get_if<StackMergeOrder>(&order)) return merge_column_index(columns, *stack);
  return merge_column_index(columns, std::get<ShuffleMergeOrder>(order));
}

IoResult<SerializableColumnIndex> merge_column_index(std::span<const ColumnIndex> columns,
                                                     const StackMergeOrder& stack) {
  if (stack.num_segments() != columns.size()) {
    return IoError(IoError::Kind::kInvalidInput,
                   fmt::format("stacked merge order has {} segments, the column {}", stack.num_segments(),
                               columns.size()));
  }
  // Deletes play no part: a stacked merge keeps every row.
  Cardinality merged = Cardinality::kFull;
  // Without columns this stays full.
  for (const ColumnIndex& column : columns) merged = std::max(merged, column.get_cardinality());
  switch (merged) {
    case Cardinality::kFull:
      return SerializableColumnIndex(SerializableFullIndex{});
    case Cardinality::kOptional:
      // The row count is passed separately because ids cannot show trailing rows without values: 3
      // full rows, then 4 rows with values in rows 1 and 2, give a last id of 5 but 7 rows.
      return SerializableColumnIndex(
          SerializableOptionalIndex{std::make_unique<StackedOptionalIndex>(columns, stack), stack.num_rows()});
    case Cardinality::kMultivalued:
      break;
  }
  return SerializableColumnIndex(SerializableMultivalueIndex{
      SerializableOptionalIndex{std::make_unique<StackedDocIdsWithValues>(columns, stack), stack.num_rows()},
      std::make_unique<StackedStartOffsets>(columns, stack)});
}

IoResult<SerializableColumnIndex> merge_column_index(std::span<const ColumnIndex> columns,
                                                     const ShuffleMergeOrder& shuffle) {
  if (shuffle.alive_bitsets.size() != columns.size()) {
    return IoError(IoError::Kind::kInvalidInput,
                   fmt::format("shuffled merge order has {} alive sets for {} segments", shuffle.alive_bitsets.size(),
                               columns.size()));
  }
  switch (shuffled_cardinality(columns, shuffle)) {
    case Cardinality::kFull:
      return SerializableColumnIndex(SerializableFullIndex{});
    case Cardinality::kOptional:
      return SerializableColumnIndex(
          SerializableOptionalIndex{std::make_unique<ShuffledIndex>(columns, shuffle), shuffle.num_rows()});
    case Cardinality::kMultivalued:
      break;
  }
  return SerializableColumnIndex(SerializableMultivalueIndex{
      SerializableOptionalIndex{std::make_unique<ShuffledIndex>(columns, shuffle), shuffle.num_rows()},
      std::make_unique<ShuffledMultivaluedIndex>(columns, shuffle)});
}

}  // namespace fulmex::columnar::column_index
