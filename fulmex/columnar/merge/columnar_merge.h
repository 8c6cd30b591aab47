// Merging the columnar files of several segments into the columnar file of
// the merged segment, in the layout the columnar writer produces, so that
// merged and freshly written segments read alike.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fulmex/columnar/column_index/merge_row_order.h"
#include "fulmex/columnar/reader/columnar_reader.h"
#include "fulmex/columnar/writer/column_type.h"
#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"

namespace fulmex::columnar::merge {

using column_index::MergeRowOrder;
using reader::ColumnarReader;
using reader::DynamicColumn;
using reader::DynamicColumnHandle;
using writer::ColumnType;
using writer::ColumnTypeCategory;

// A column the merged file must hold even when no source has it.
struct RequiredColumn {
  std::string name;
  ColumnType type;
};

// Columns of one name and type category merge into one column. Ordered by
// name bytes, then category: the order of the merged directory keys.
struct GroupKey {
  std::string name;
  ColumnTypeCategory category;
  friend auto operator<=>(const GroupKey&, const GroupKey&) = default;
};

// The opened columns of one group, one slot per source.
struct GroupedColumns {
  std::vector<std::optional<DynamicColumn>> columns;
  std::optional<ColumnType> required_type;

  // No required type and no column: nothing is written for the group.
  bool is_empty() const;
  // The required type; else the one type of the columns; else (numerical
  // columns of different types) I64 when every column's min/max fit it,
  // then U64, else F64. Precondition: !is_empty().
  ColumnType column_type_after_merge() const;
};

// The handles of one group, one slot per source; nothing is read until open.
struct GroupedColumnsHandle {
  std::vector<std::optional<DynamicColumnHandle>> handles;
  std::optional<ColumnType> required_type;

  // Opens every handle; a column that would hold no value after the merge
  // (no values, or no alive row with a value in a shuffled merge) leaves
  // its slot empty. Open errors are returned unchanged.
  common::IoResult<GroupedColumns> open(const MergeRowOrder& order) const;
};

using ColumnGroups = std::map<GroupKey, GroupedColumnsHandle>;

// The groups of `sources` and `required`. Fails with kInvalidInput
// "Required column conflicts with another required column of the same type
// category." and with the sources' listing errors.
common::IoResult<ColumnGroups> group_columns_for_merge(std::span<const ColumnarReader> sources,
                                                       std::span<const RequiredColumn> required);

// Converts every present column to `type`. Fails with kInvalidInput: an
// empty message for a numerical column that cannot take the type, "Cannot
// coerce column of type `X` to `Y`" for any other mismatch.
common::IoResult<void> coerce_columns(ColumnType type, std::vector<std::optional<DynamicColumn>>& columns);

// The stacked order of `sources`: their rows one after the other.
column_index::StackMergeOrder stack_merge_order(std::span<const ColumnarReader> sources);

// Writes the merged columnar file of `sources` (in segment-ordinal order)
// to `out`: every non-empty group as one column, then the directory and the
// footer. `order` must have one entry per source (see merge_column). The
// first error ends the merge; the output is then incomplete.
common::IoResult<void> merge_columnar(std::span<const ColumnarReader> sources,
                                      std::span<const RequiredColumn> required,
                                      const MergeRowOrder& order, common::Write& out);

}  // namespace fulmex::columnar::merge
