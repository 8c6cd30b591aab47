// Column descriptions for tests and benchmarks of shard index code.
#pragma once

#include <cstdint>

#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::shard::utils::schema::test_columns {

// The database's column type codes and flag bits the index code reads.
inline constexpr int32_t kLong = 3, kLongLong = 8, kVarchar = 15, kBlob = 252, kDouble = 5;
inline constexpr uint32_t kUnsigned = 0x20, kBinary = 0x80;

inline vorn::ColumnInfo col(int64_t id, int32_t type, uint32_t flag = 0, bool pk = false) {
  vorn::ColumnInfo c;
  c.set_column_id(id);
  c.set_type(type);
  c.set_flag(flag);
  c.set_is_primary_key(pk);
  return c;
}

}  // namespace vorn::shard::utils::schema::test_columns
