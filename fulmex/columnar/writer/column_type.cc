/*
 * Maps column types to and from their one-byte codes, display names, categories and numerical
 * types. Going between a column type and a numerical type is a bare cast, so it holds only while
 * both enums give I64, U64 and F64 the same codes.
 */
#include "fulmex/columnar/writer/column_type.h"

namespace fulmex::columnar::writer {

std::optional<ColumnType> column_type_from_code(uint8_t code) {
  // The codes run from 0 without gaps, so this one bound is enough: 7 passes and 8 does not.
  if (code > static_cast<uint8_t>(ColumnType::kDateTime)) return std::nullopt;
  return static_cast<ColumnType>(code);
}

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::kI64: return "I64";
    case ColumnType::kU64: return "U64";
    case ColumnType::kF64: return "F64";
    case ColumnType::kBytes: return "Bytes";
    case ColumnType::kStr: return "Str";
    case ColumnType::kBool: return "Bool";
    case ColumnType::kIpAddr: return "IpAddr";
    case ColumnType::kDateTime: return "DateTime";
  }
  // Reached only by a value that is no enumerator.
  return "?";
}

ColumnTypeCategory column_type_category(ColumnType type) {
  switch (type) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64: return ColumnTypeCategory::kNumerical;
    case ColumnType::kBytes: return ColumnTypeCategory::kBytes;
    case ColumnType::kStr: return ColumnTypeCategory::kStr;
    case ColumnType::kBool: return ColumnTypeCategory::kBool;
    case ColumnType::kIpAddr: return ColumnTypeCategory::kIpAddr;
    case ColumnType::kDateTime: return ColumnTypeCategory::kDateTime;
  }
  return ColumnTypeCategory::kNumerical;
}

ColumnType numerical_column_type(NumericalType type) { return static_cast<ColumnType>(type); }

std::optional<NumericalType> column_numerical_type(ColumnType type) {
  // The check must precede the cast: kStr has code 4, which stands for no numerical type.
  if (column_type_category(type) != ColumnTypeCategory::kNumerical) return std::nullopt;
  return static_cast<NumericalType>(type);
}

std::string_view numerical_type_name(NumericalType type) {
  return column_type_name(numerical_column_type(type));
}

}  // namespace fulmex::columnar::writer
