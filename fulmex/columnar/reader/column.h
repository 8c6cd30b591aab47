// The opened columns of a columnar file: a typed `Column` (column index plus
// values) and the dictionary-encoded `BytesColumn` of Str and Bytes columns.
// Both are immutable, cheap to copy (copies share the file's bytes) and safe
// to read from any number of threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <vector>

#include "fulmex/columnar/column_index/column_index.h"
#include "fulmex/columnar/column_values/column_values.h"
#include "fulmex/common/io_error.h"
#include "fulmex/sstable/dictionary.h"

namespace fulmex::columnar::reader {

using column_index::ColumnIndex;

template <typename T>
struct Column {
  ColumnIndex index;
  std::shared_ptr<const column_values::ColumnValues<T>> values;

  // The value positions of `row`, cut to the values that exist: a damaged
  // index then yields fewer values instead of a read past the column.
  // Precondition: row below the segment's row count.
  column_index::RowRange value_positions(uint32_t row) const {
    column_index::RowRange range = index.value_row_ids(row);
    range.end = std::min(range.end, values->num_vals());
    range.start = std::min(range.start, range.end);
    return range;
  }
  // Appends the values of `row` to `out`, in stored order.
  void values_for_row(uint32_t row, std::vector<T>& out) const {
    column_index::RowRange range = value_positions(row);
    for (uint32_t pos = range.start; pos < range.end; ++pos) out.push_back(values->get_val(pos));
  }
  // The first value of `row`, or nothing.
  std::optional<T> first(uint32_t row) const {
    column_index::RowRange range = value_positions(row);
    if (range.empty()) return std::nullopt;
    return values->get_val(range.start);
  }
};

// A Str or Bytes column: the ordinal column plus the sorted dictionary that
// turns an ordinal back into its term.
struct BytesColumn {
  std::shared_ptr<const sstable::VoidSSTable> dictionary;
  Column<uint64_t> term_ord_column;

  uint64_t num_terms() const { return dictionary->num_terms(); }
  // Puts the term of `ordinal` into `out`; false when the dictionary has no
  // such ordinal. Read errors of the dictionary are returned.
  common::IoResult<bool> ord_to_bytes(uint64_t ordinal, std::vector<uint8_t>& out) const {
    return dictionary->ord_to_term(ordinal, out);
  }
};

// A Str column: the same bytes, whose terms are text.
struct StrColumn {
  BytesColumn bytes;
};

}  // namespace fulmex::columnar::reader
