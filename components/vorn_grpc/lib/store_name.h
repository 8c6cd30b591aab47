// Names of the index fields that hold column values.
#pragma once

#include <string>

#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::grpc {

// "column_" followed by the column's id in decimal ("column_0", "column_-5").
// The shard writer and the import path must agree on it byte for byte, since
// both write fields of the same index.
std::string store_name(const vorn::ColumnInfo& column);

}  // namespace vorn::grpc
