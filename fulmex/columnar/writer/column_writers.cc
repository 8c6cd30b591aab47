#include "fulmex/columnar/writer/column_writers.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace fulmex::columnar::writer {

bool ColumnWriter::mark_row(uint32_t row) {
  // 64-bit so that a value in row u32::MAX does not wrap the expected row.
  uint64_t expected = has_row ? uint64_t{last_row_id} + 1 : 0;
  if (row < expected) {
    cardinality = Cardinality::kMultivalued;
    return false;
  }
  if (row > expected) cardinality = std::max(cardinality, Cardinality::kOptional);
  has_row = true;
  last_row_id = row;
  return true;
}

void ColumnWriter::record(uint32_t row, const EncodedOperation& value, stacker::MemoryArena& arena) {
  record_with(
      row,
      [&](uint8_t* dst) {
        std::memcpy(dst, value.bytes.data(), value.len);
        return size_t{value.len};
      },
      arena);
}

Cardinality ColumnWriter::final_cardinality(uint32_t num_rows) const {
  bool last_row_missing = has_row ? uint64_t{last_row_id} + 1 < num_rows : num_rows > 0;
  if (cardinality == Cardinality::kFull && last_row_missing) return Cardinality::kOptional;
  return cardinality;
}

bool CompatibleNumericalTypes::accept_value(NumericalValue value) {
  if (forced) return value.type() == forced_type;
  switch (value.type()) {
    case NumericalType::kI64:
      all_values_fit_u64 = all_values_fit_u64 && value.as_i64() >= 0;
      break;
    case NumericalType::kU64:
      // Strict: i64::MAX itself clears the flag. The columnar merge picks a
      // merged column's type with the same bound (column_type_after_merge),
      // so a column gets the same stored type whether its values were
      // written in one segment or met in a merge.
      all_values_fit_i64 = all_values_fit_i64 &&
                           value.as_u64() < static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      break;
    case NumericalType::kF64:
      all_values_fit_i64 = false;
      all_values_fit_u64 = false;
      break;
  }
  return true;
}

bool CompatibleNumericalTypes::is_type_accepted(NumericalType type) const {
  if (forced) return type == forced_type;
  switch (type) {
    case NumericalType::kI64: return all_values_fit_i64;
    case NumericalType::kU64: return all_values_fit_u64;
    case NumericalType::kF64: return true;
  }
  return false;
}

NumericalType CompatibleNumericalTypes::to_numerical_type() const {
  if (forced) return forced_type;
  if (all_values_fit_i64) return NumericalType::kI64;
  if (all_values_fit_u64) return NumericalType::kU64;
  return NumericalType::kF64;
}

}  // namespace fulmex::columnar::writer
