/*
 * Decides which table and index descriptions are accepted, by looking up a column's type number in
 * two fixed lists and testing one bit of its flag. The validators return at the first failed
 * check, so the order of the checks decides which message the caller gets. Nothing here keeps
 * state, and pk_columns copies columns without running a check.
 */
#include "vorn_grpc/lib/validate.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vorn::grpc {
namespace {

// The database's own column type numbers (the `type` field of ColumnInfo).
constexpr std::array<int32_t, 5> kIntegerTypes = {1, 2, 3, 8, 9};
constexpr std::array<int32_t, 7> kStringTypes = {15, 249, 250, 251, 252, 253, 254};

// Bit 7 of `flag`: the column compares and stores as raw bytes.
constexpr uint32_t kBinaryFlag = 0x80;

bool is_integer_type(int32_t type) {
  return std::ranges::find(kIntegerTypes, type) != kIntegerTypes.end();
}

bool is_string_type(int32_t type) {
  return std::ranges::find(kStringTypes, type) != kStringTypes.end();
}

bool is_binary(const vorn::ColumnInfo& column) { return (column.flag() & kBinaryFlag) != 0; }

bool pk_type_supported(const vorn::ColumnInfo& column) {
  // The binary bit rules out string types but not integer ones: type 9 with flag 0x80 passes, type
  // 253 with flag 0x80 fails.
  if (is_binary(column)) return is_integer_type(column.type());
  return is_integer_type(column.type()) || is_string_type(column.type());
}

base::Error invalid(const char* message) {
  return base::Error(base::ErrorKind::kInvalidInput, message);
}

}  // namespace

base::Status validate_table_info(const vorn::TableInfo& table) {
  if (!table.is_clustered()) return invalid("Only clustered index is supported");
  bool has_pk = false;
  for (const vorn::ColumnInfo& column : table.columns()) {
    // Skipped before the type check, so a column outside the key may have any type.
    if (!column.is_primary_key()) continue;
    if (!pk_type_supported(column)) return invalid("Primary key column type not supported");
    has_pk = true;
  }
  // Reached both for a table without columns and for one whose columns are all unmarked.
  if (!has_pk) return invalid("Primary key must not be empty");
  return base::ok_status();
}

std::vector<vorn::ColumnInfo> pk_columns(const vorn::TableInfo& table) {
  std::vector<vorn::ColumnInfo> out;
  for (const vorn::ColumnInfo& column : table.columns()) {
    if (column.is_primary_key()) out.push_back(column);
  }
  return out;
}

base::Status validate_index_info(const vorn::IndexInfo& index) {
  if (index.columns().empty()) return invalid("Index columns must not be empty");
  for (const vorn::ColumnInfo& column : index.columns()) {
    if (is_binary(column) || !is_string_type(column.type())) {
      return invalid("Index columns type not supported");
    }
  }
  return base::ok_status();
}

}  // namespace vorn::grpc
