// Readable debug rendering of the table-schema model, for log lines.
//
// Records read `Name { member: value, ... }` with member names (not JSON
// keys); strings are double-quoted with `"`, `\` and control characters
// escaped; lists read `[a, b]`; absent optional values read `None` and present
// ones `Some(value)`; enumerations read their variant name (`Fulltext`,
// `NgramV1`). Example:
//   CIStr { original: "MyCol", lower_case: "mycol" }
#pragma once

#include <string>
#include <string_view>

#include "vorn_grpc/zedo_types/table_info.h"

namespace vorn::grpc::zedo_types {

std::string_view variant_name(IndexType tp);
std::string_view variant_name(ParserType tp);

std::string debug_string(const CIStr& v);
std::string debug_string(const FieldType& v);
std::string debug_string(const ColumnInfo& v);
std::string debug_string(const IndexColumn& v);
std::string debug_string(const FullTextIndexInfo& v);
std::string debug_string(const IndexInfo& v);
std::string debug_string(const TableInfo& v);

}  // namespace vorn::grpc::zedo_types
