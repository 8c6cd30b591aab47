// The Arrow schema of a Parquet file: the "ARROW:schema" key-value entry
// (base64 of an Arrow IPC schema message, its flatbuffer built and read by
// hand), and the schema Arrow derives from the Parquet schema when a file
// has no such entry. Only top-level fields and their type kinds are modelled.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "parquet/metadata.h"

namespace vorn::parquet {

inline constexpr std::string_view kArrowSchemaKey = "ARROW:schema";

// Members of the Arrow `Type` union, by their union tag.
enum class ArrowType : uint8_t {
  kNone = 0, kNull = 1, kInt = 2, kFloatingPoint = 3, kBinary = 4, kUtf8 = 5, kBool = 6,
  kDecimal = 7, kDate = 8, kTime = 9, kTimestamp = 10, kInterval = 11, kList = 12, kStruct = 13,
  kUnion = 14, kFixedSizeBinary = 15, kFixedSizeList = 16, kMap = 17, kDuration = 18,
  kLargeBinary = 19, kLargeUtf8 = 20, kLargeList = 21, kRunEndEncoded = 22, kBinaryView = 23,
  kUtf8View = 24, kListView = 25, kLargeListView = 26,
};

struct ArrowField {
  std::string name;
  // The Arrow type's name: "Binary", "Utf8", "LargeBinary", "Int32", ...
  std::string type;
  bool nullable = false;
};

// "Binary", "Utf8", ... for a union tag; "type {n}" for an unknown one.
std::string arrow_type_name(uint8_t tag);

// The IPC schema message of `fields` (each of a type without parameters:
// Binary, Utf8, LargeBinary, LargeUtf8, Bool, Null): the continuation marker,
// the flatbuffer's length, the flatbuffer, zero padding to 8 bytes.
std::string encode_arrow_schema_message(std::span<const std::pair<ArrowField, ArrowType>> fields);

// The "ARROW:schema" value for one field: base64 of the message above.
std::string arrow_schema_value(std::string_view name, ArrowType type, bool nullable);

// Reads an "ARROW:schema" value. Every offset is checked against the buffer;
// a value that is not base64, not a schema message or whose flatbuffer points
// outside itself is a kDataCorruption error saying so.
base::Result<std::vector<ArrowField>> decode_arrow_schema_value(std::string_view value);

// The fields Arrow derives from the Parquet schema: one per child of the
// root, BYTE_ARRAY as Binary unless annotated as text (UTF8, STRING, ENUM,
// JSON), which is Utf8. A schema whose child counts do not fit its element
// list is a kDataCorruption error.
base::Result<std::vector<ArrowField>> arrow_fields_from_parquet(const FileMetaData& metadata);

// The schema as text: Schema { fields: [Field { name: "handle", data_type:
// Binary, nullable: false }] }.
std::string describe_arrow_fields(std::span<const ArrowField> fields);

}  // namespace vorn::parquet
