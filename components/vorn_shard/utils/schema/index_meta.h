// The column lists a shard's index is derived from, and the one engine
// schema every fragment of that shard shares.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "fulmex/src/schema/schema.h"
#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::shard::utils::schema {

// The fixed fields at the front of every fragment's schema.
inline constexpr std::string_view kHandleField = "handle";
inline constexpr std::string_view kHandleFastField = "handle_fast";
// The row version; -1024 is a column id no table column uses.
inline constexpr std::string_view kVersionField = "column_-1024";

// How a primary-key column's value is held in the index.
enum class PkValueKind { kU64, kI64, kBytes, kUnsupported };

// Integer columns (codes 1, 2, 3, 8, 9) are u64 with the unsigned flag 0x20
// and i64 without, whatever the binary flag; non-binary string columns
// (codes 15, 249-254) are bytes; anything else is unsupported.
PkValueKind pk_value_kind(const vorn::ColumnInfo& column);

// "Unsupported PK column={:?}" with the column's log form.
base::Error unsupported_pk_column(const vorn::ColumnInfo& column);

// Immutable once built. Invariant: every index column is a non-binary string
// column, and the table is clustered on at least one primary-key column of a
// supported kind.
class IndexMeta {
 public:
  // Validates the table first, then the index, returning the first error
  // unchanged (so a bad table hides a bad index).
  static base::Result<IndexMeta> create(const vorn::TableInfo& table, const vorn::IndexInfo& index);

  // The schema: "handle", "handle_fast", "column_-1024", one text field per
  // index column, then one stored field per primary-key column that is not
  // also an index column, so field ids follow that order from 0. Fails on an
  // unsupported primary-key column and on a repeated field name.
  base::Result<fulmex::schema::Schema> build_index_schema() const;

  // The index's columns in index order.
  const std::vector<vorn::ColumnInfo>& index_columns() const { return index_columns_; }
  // The table's primary-key columns in table order.
  const std::vector<vorn::ColumnInfo>& pk_columns() const { return pk_columns_; }

  // Builds from the lists as given, unchecked (tests and callers that hold
  // already validated lists).
  IndexMeta(std::vector<vorn::ColumnInfo> index_columns, std::vector<vorn::ColumnInfo> pk_columns)
      : index_columns_(std::move(index_columns)), pk_columns_(std::move(pk_columns)) {}

 private:
  std::vector<vorn::ColumnInfo> index_columns_;
  std::vector<vorn::ColumnInfo> pk_columns_;
};

// True when some index column has `column_id`: such a primary-key column is
// held once, as the index column's text.
bool is_index_column(const std::vector<vorn::ColumnInfo>& index_columns, int64_t column_id);

}  // namespace vorn::shard::utils::schema
