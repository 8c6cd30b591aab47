// The SQL database's own description of a table (its table-schema JSON), as
// read from the head of an import file, and its conversion into the API's
// `vorn::TableInfo` / `vorn::IndexInfo` messages.
//
// Three record names here (TableInfo, ColumnInfo, IndexInfo) are also API
// message names: code outside this namespace always qualifies them
// (`zedo_types::TableInfo` versus `vorn::TableInfo`).
//
// The model is a plain tree of values that owns all its strings and lists. It
// is read once, whole or not at all, and then only inspected; conversions copy
// what they need, so a description can be converted any number of times and
// from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::grpc::zedo_types {

// A name in two spellings. Only `lower_case` is used after reading.
struct CIStr {
  std::string original;    // "O"
  std::string lower_case;  // "L"

  friend bool operator==(const CIStr&, const CIStr&) = default;
};

struct FieldType {
  std::uint8_t tp = 0;        // "Tp": the database's column type code
  std::uint32_t flag = 0;     // "Flag": bit 1 (value 2) marks a primary-key column
  std::int32_t flen = 0;      // "Flen"
  std::int32_t decimal = 0;   // "Decimal"
  std::string charset;        // "Charset" (stored only)
  std::string collate;        // "Collate" (stored only)
  std::optional<std::vector<std::string>> elems;      // "Elems"
  std::optional<std::vector<bool>> elems_is_binary_lit;  // "ElemsIsBinaryLit" (stored only)
  bool array = false;         // "Array"

  friend bool operator==(const FieldType&, const FieldType&) = default;
};

struct ColumnInfo {
  std::int64_t id = 0;     // "id"
  CIStr name;              // "name"
  std::int32_t offset = 0; // "offset" (stored only)
  FieldType field_type;    // "type"

  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

struct IndexColumn {
  CIStr name;               // "name"
  std::int32_t offset = 0;  // "offset": zero-based position in the table's columns
  std::int32_t length = 0;  // "length" (stored only)

  friend bool operator==(const IndexColumn&, const IndexColumn&) = default;
};

// Written in JSON as its number.
enum class IndexType : std::uint8_t {
  Invalid = 0,
  Btree = 1,
  Hash = 2,
  Rtree = 3,
  Hypo = 4,
  Vector = 5,
  Inverted = 6,
  HNSW = 7,
  Fulltext = 8,
};

// Written in JSON by name: "INVALID", "STANDARD_V1", "MULTILINGUAL_V1", "NGRAM_V1".
enum class ParserType : std::uint8_t {
  Invalid = 0,
  StandardV1 = 1,
  MultilingualV1 = 2,
  NgramV1 = 3,
};

struct FullTextIndexInfo {
  ParserType parser_type = ParserType::Invalid;  // "parser_type" (stored only)

  friend bool operator==(const FullTextIndexInfo&, const FullTextIndexInfo&) = default;
};

struct IndexInfo {
  std::int64_t id = 0;                 // "id"
  CIStr name;                          // "idx_name"
  std::optional<CIStr> table;          // "tbl_name" (stored only)
  std::vector<IndexColumn> columns;    // "idx_cols", in index order
  IndexType tp = IndexType::Invalid;   // "index_type"
  bool unique = false;                 // "is_unique"
  bool primary = false;                // "is_primary"
  bool invisible = false;              // "is_invisible" (stored only)
  bool global = false;                 // "is_global" (stored only)
  bool mv_index = false;               // "mv_index" (stored only)
  std::optional<FullTextIndexInfo> full_text_info;  // "full_text_index" (stored only)

  friend bool operator==(const IndexInfo&, const IndexInfo&) = default;
};

struct TableInfo {
  std::int64_t id = 0;               // "id"
  CIStr name;                        // "name"
  std::string charset;               // "charset" (stored only)
  std::string collate;               // "collate" (stored only)
  std::vector<ColumnInfo> columns;   // "cols", in table order
  std::vector<IndexInfo> indexes;    // "index_info"
  bool pk_is_handle = false;         // "pk_is_handle"
  bool is_common_handle = false;     // "is_common_handle"
  std::uint64_t update_ts = 0;       // "update_timestamp" (stored only)
  std::uint16_t version = 0;         // "version"

  // Reads one table-schema JSON document. Fails with the JSON reader's error
  // ("missing field `charset` at line 3 column 1", ...); nothing is kept then.
  // The reader checks form only: ids, offsets and type codes are not checked.
  static base::Result<TableInfo> from_json(std::string_view text);

  // The API description of the whole table. Cannot fail.
  vorn::TableInfo get_grpc_table_info() const;

  // The conversion of the first index (list order) whose id is `index_id`;
  // nullopt when there is none. Fails like `trans_to_grpc_index_info`.
  base::Result<std::optional<vorn::IndexInfo>> get_grpc_index_info(std::int64_t index_id) const;

  // The conversion of the first index marked primary; nullopt when none is.
  base::Result<std::optional<vorn::IndexInfo>> get_grpc_pk_index_info() const;

  // The API description of `index`, one of this table's indexes: each index
  // column takes its id, type, length, flags and elements from the table column
  // at its `offset`, and its name from the index column. An offset that names
  // no table column (negative, or not below the column count) fails with
  // "Index column offset={} out of range, index_id={}, columns={}".
  // `parser_info` stays absent; the index kind maps Fulltext to FullText and
  // every other kind to Unknown.
  base::Result<vorn::IndexInfo> trans_to_grpc_index_info(const IndexInfo& index) const;

  friend bool operator==(const TableInfo&, const TableInfo&) = default;
};

}  // namespace vorn::grpc::zedo_types
