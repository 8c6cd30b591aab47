// The database's column type codes and the three column properties the
// codec reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zedopb::protos::schema {
// A column as the codec sees it; every field may be absent. The codec reads
// only the first three; the rest describe the column for row decoding
// (an import marks primary-key columns with `pk_handle`).
struct ColumnInfo {
  std::optional<int32_t> tp;       // the FieldTypeTp code
  std::optional<uint32_t> flag;    // 0x20: the integer column is unsigned
  std::optional<int32_t> decimal;  // fsp of time and duration columns (low byte, signed)
  std::optional<int64_t> column_id{};
  std::optional<int32_t> collation{};
  std::optional<int32_t> column_len{};
  std::vector<std::string> elems{};
  std::optional<std::string> default_val{};
  std::optional<bool> pk_handle{};
  std::optional<bool> is_array{};
};

// An index as row decoding sees it: its columns in index order.
struct IndexInfo {
  std::optional<int64_t> table_id{};
  std::optional<int64_t> index_id{};
  std::vector<ColumnInfo> columns{};
  std::optional<bool> unique{};
};
}  // namespace zedopb::protos::schema

namespace zedo_query_datatype {

// One byte; 225 is the database's own vector type, the rest follow the
// MySQL protocol's numbering.
enum class FieldTypeTp : uint8_t {
  Unspecified = 0,
  Tiny = 1,
  Short = 2,
  Long = 3,
  Float = 4,
  Double = 5,
  Null = 6,
  Timestamp = 7,
  LongLong = 8,
  Int24 = 9,
  Date = 10,
  Duration = 11,
  DateTime = 12,
  Year = 13,
  NewDate = 14,
  VarChar = 15,
  Bit = 16,
  ZeDoVectorFloat32 = 225,
  Json = 245,
  NewDecimal = 246,
  Enum = 247,
  Set = 248,
  TinyBlob = 249,
  MediumBlob = 250,
  LongBlob = 251,
  Blob = 252,
  VarString = 253,
  String = 254,
  Geometry = 255,
};

inline constexpr uint32_t kUnsignedFlag = 0x20;

// True for 0..16, 225 and 245..255.
constexpr bool is_known_field_type(int64_t code) {
  return (code >= 0 && code <= 16) || code == 225 || (code >= 245 && code <= 255);
}

// The type of a known code; nothing for any other value.
std::optional<FieldTypeTp> field_type_from_code(int64_t code);

// The type's name, e.g. "ZeDoVectorFloat32"; "Unspecified" for an unknown byte.
std::string_view field_type_name(FieldTypeTp tp);

// The column's fsp: the low byte of `decimal` as a signed number, 0 when absent.
int8_t column_fsp(const zedopb::protos::schema::ColumnInfo& col);

}  // namespace zedo_query_datatype
