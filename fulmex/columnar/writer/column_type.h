// `ColumnType`: the type of a fast-field column. Its code is one byte of the
// columnar file (the last byte of every column directory key), so the
// enumerator values are part of the format.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "fulmex/columnar/numerical_value.h"

namespace fulmex::columnar::writer {

enum class ColumnType : uint8_t {
  kI64 = 0,
  kU64 = 1,
  kF64 = 2,
  kBytes = 3,
  kStr = 4,
  kBool = 5,
  kIpAddr = 6,
  kDateTime = 7,
};

// The three numerical types share one category: a column name has at most
// one numerical column, whatever its final numerical type.
enum class ColumnTypeCategory : uint8_t { kNumerical, kBytes, kStr, kBool, kIpAddr, kDateTime };

// The type whose code is `code`, or nothing for 8 and above.
std::optional<ColumnType> column_type_from_code(uint8_t code);
// The text a type is shown as: "I64", "U64", ..., "DateTime".
std::string_view column_type_name(ColumnType type);
ColumnTypeCategory column_type_category(ColumnType type);
// Numerical types map onto the first three column types (same codes).
ColumnType numerical_column_type(NumericalType type);
// The numerical type of I64, U64 and F64; nothing for the other types.
std::optional<NumericalType> column_numerical_type(ColumnType type);
// "I64", "U64" or "F64".
std::string_view numerical_type_name(NumericalType type);

}  // namespace fulmex::columnar::writer
