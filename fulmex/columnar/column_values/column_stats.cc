/*
 * Turns collected codes into a ColumnStats and converts it to and from four VInts, with the
 * maximum stored as the amplitude, so serialize, num_bytes and deserialize must agree on the same
 * fields.
 */
#include "fulmex/columnar/column_values/column_stats.h"

#include <span>

#include "fulmex/common/vint.h"

namespace fulmex::columnar::column_values {

using common::IoError;
using common::VInt;

IoResult<void> ColumnStats::serialize(common::Write& out) const {
  uint8_t buf[4 * VInt::kMaxLen];
  size_t len = 0;
  for (uint64_t v : {min_value, gcd, amplitude(), uint64_t{num_rows}}) {
    len += VInt::serialize_into(v, std::span<uint8_t, VInt::kMaxLen>(buf + len, VInt::kMaxLen));
  }
  return out.write_all(std::span<const uint8_t>(buf, len));
}

uint64_t ColumnStats::num_bytes() const {
  return VInt::encoded_len(min_value) + VInt::encoded_len(gcd) + VInt::encoded_len(amplitude()) +
         VInt::encoded_len(num_rows);
}

// Parses through a local span and drops the bytes from `data` only at the end, so an error leaves
// `data` as it was.
IoResult<ColumnStats> ColumnStats::deserialize(OwnedBytes& data) {
  std::span<const uint8_t> rest = data.as_span();
  ColumnStats stats;
  VORN_ASSIGN_OR_RETURN(stats.min_value, VInt::deserialize_u64(rest));
  VORN_ASSIGN_OR_RETURN(stats.gcd, VInt::deserialize_u64(rest));
  if (stats.gcd == 0) return IoError(IoError::Kind::kInvalidData, "GCD of 0 is forbidden");
  VORN_ASSIGN_OR_RETURN(uint64_t amplitude, VInt::deserialize_u64(rest));
  VORN_ASSIGN_OR_RETURN(uint64_t num_rows, VInt::deserialize_u64(rest));
  // For codes 10, 20, 30 the header holds 10, 10, 2, which gives 10 + 10 * 2 = 30.
  stats.max_value = stats.min_value + stats.gcd * amplitude;
  stats.num_rows = static_cast<uint32_t>(num_rows);
  data.drop_front(data.len() - rest.size());
  return stats;
}

ColumnStats StatsCollector::stats() const {
  ColumnStats s;
  if (min_max_) {
    s.min_value = min_max_->min;
    s.max_value = min_max_->max;
  }
  // No gcd exists until two codes differ; 1 then keeps amplitude() from dividing by zero.
  s.gcd = gcd_ ? gcd_->divisor() : 1;
  s.num_rows = num_rows_;
  return s;
}

}  // namespace fulmex::columnar::column_values
