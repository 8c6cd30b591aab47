// Merging one column of several segments into one column blob, in exactly
// the layout the column opener reads (docs/formats/columnar-file.md).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fulmex/columnar/column_index/merge_row_order.h"
#include "fulmex/columnar/reader/dynamic_column.h"
#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"

namespace fulmex::columnar::merge {

using column_index::MergeRowOrder;
using reader::DynamicColumn;
using writer::ColumnType;

// A Bool, I64, U64, F64 or DateTime column with its values seen as their
// order-preserving u64 codes and the same index; nothing for IpAddr, Bytes
// and Str. Shares the column's buffers.
std::optional<reader::Column<uint64_t>> dynamic_column_to_u64_monotonic(const DynamicColumn& column);

// Writes to `out` the blob of the merge of `columns` (one per input
// segment, in segment order, absent where the segment lacks the column;
// every present one already of `type`) with rows placed by `order`.
// `row_counts` has each segment's row count. Fails with kInvalidInput,
// writing nothing, when the counts, the columns and the order do not
// describe the same segments (stacked: same counts; shuffled: one alive
// set per segment and only addresses of existing rows), or when a column
// is not of `type`. Then the errors of the value writers, the dictionary
// streams and `out`, after which the blob is incomplete.
common::IoResult<void> merge_column(ColumnType type, std::span<const uint32_t> row_counts,
                                    std::vector<std::optional<DynamicColumn>> columns,
                                    const MergeRowOrder& order, common::Write& out);

}  // namespace fulmex::columnar::merge
