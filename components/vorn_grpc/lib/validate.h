// Admission checks on the table and index descriptions that a shard or an
// import is built from. They fix what the index supports: tables clustered on
// a primary key of integers or strings, full-text indexes over non-binary
// string columns.
#pragma once

#include <vector>

#include "base/result.h"
#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::grpc {

// Accepts a clustered table with at least one primary-key column whose types
// the index can hold. On failure the error (kind kInvalidInput) carries one
// message and no cause: "Only clustered index is supported", "Primary key
// column type not supported" or "Primary key must not be empty", checked in
// that order. Does not change `table`.
base::Status validate_table_info(const vorn::TableInfo& table);

// Copies of the columns whose `is_primary_key` is set, in table order; empty
// when there is none. Does not validate.
std::vector<vorn::ColumnInfo> pk_columns(const vorn::TableInfo& table);

// Accepts an index with at least one column, every one a non-binary string
// column. On failure the error (kind kInvalidInput) carries one message and no
// cause: "Index columns must not be empty" or "Index columns type not
// supported".
base::Status validate_index_info(const vorn::IndexInfo& index);

}  // namespace vorn::grpc
