/*
 * Builds the name with std::to_string, so a negative id keeps its sign.
 */
#include "vorn_grpc/lib/store_name.h"

namespace vorn::grpc {

std::string store_name(const vorn::ColumnInfo& column) {
  return "column_" + std::to_string(column.column_id());
}

}  // namespace vorn::grpc
