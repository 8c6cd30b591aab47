// `DynamicColumn`: a column whose type is known only at run time, opened
// from its blob. Blob layouts: docs/formats/columnar-file.md.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "fulmex/columnar/column_values/value_types.h"
#include "fulmex/columnar/numerical_value.h"
#include "fulmex/columnar/reader/column.h"
#include "fulmex/columnar/writer/column_type.h"
#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/owned_bytes.h"

namespace fulmex::columnar::reader {

using column_values::DateTime;
using column_values::Ipv6Addr;
using writer::ColumnType;

class DynamicColumn {
 public:
  // The variants, in this order.
  using Variant = std::variant<Column<bool>, Column<int64_t>, Column<uint64_t>, Column<double>,
                               Column<Ipv6Addr>, Column<DateTime>, BytesColumn, StrColumn>;

  explicit DynamicColumn(Variant v) : v_(std::move(v)) {}

  const Variant& variant() const { return v_; }
  ColumnType column_type() const;
  const ColumnIndex& column_index() const;

  // The column seen as `target`: integers of either sign as the other when
  // the recorded minimum/maximum allow it, any number as F64; nothing for
  // other combinations. Wraps the values; nothing is copied.
  std::optional<DynamicColumn> coerce_numerical(NumericalType target) const;

 private:
  Variant v_;
};

// Opens the blob of a column whose values map to u64 codes (T: bool,
// int64_t, uint64_t, double, DateTime): the column index (its length in the
// last 4 bytes), then the values. A blob shorter than 4 bytes, an index
// length beyond the blob, or an index that hands out positions outside the
// values is kInvalidData; the index and codec errors ("Failed to read codec
// type") pass unchanged. The column keeps `blob` alive.
template <typename T>
common::IoResult<Column<T>> open_column_u64(const ownedbytes::OwnedBytes& blob, uint32_t format_version,
                                            uint32_t num_rows);

// Opens the blob of a Str or Bytes column: the dictionary (its length in
// the last 4 bytes), then the term-ordinal column as open_column_u64 opens
// it. Lengths are checked as above; an ordinal outside the dictionary is
// kInvalidData; the dictionary's errors pass unchanged. Nothing is copied.
common::IoResult<BytesColumn> open_column_bytes(const ownedbytes::OwnedBytes& blob, uint32_t format_version,
                                                uint32_t num_rows);

// Opens the blob of a column of `type` from a columnar file of
// `format_version` (1 or 2) and `num_rows` rows. Every length inside the
// blob is checked before the blob is cut, and the index must hand out only
// value positions that exist: a cut or corrupt blob is an error (mostly
// kInvalidData), never a bad read. The column keeps `blob` alive.
common::IoResult<DynamicColumn> open_dynamic_column(ownedbytes::OwnedBytes blob, ColumnType type,
                                                    uint32_t format_version, uint32_t num_rows);

}  // namespace fulmex::columnar::reader
