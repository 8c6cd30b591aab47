// Test-only encoders of import files: the file framing, the database's
// table description JSON, record keys, row-format-v2 values and the datums
// of primary-key handles. Written from the byte layouts in
// docs/formats/import-file.md, independently of the readers they check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::testing::import_file {

// Column type codes and flag bits the tables of the tests use.
inline constexpr uint8_t kTpTiny = 1, kTpLong = 3, kTpDouble = 5, kTpLongLong = 8, kTpVarchar = 15,
                         kTpBlob = 252, kTpString = 254;
inline constexpr uint32_t kFlagPrimaryKey = 0x02, kFlagUnsigned = 0x20, kFlagBinary = 0x80;

struct TableColumn {
  int64_t id = 0;
  std::string name;
  uint8_t tp = kTpVarchar;
  uint32_t flag = 0;
  int32_t decimal = 0;
};

struct TableIndex {
  int64_t id = 0;
  std::string name;
  std::vector<int32_t> offsets;  // positions in the table's columns
  bool primary = false;
  bool unique = false;
  uint8_t index_type = 8;  // full text
};

struct TableSpec {
  int64_t id = 1;
  std::string name = "t";
  std::vector<TableColumn> columns;
  std::vector<TableIndex> indexes;
  bool pk_is_handle = false;
  bool is_common_handle = true;
};

// The table description JSON, every key present, in object form.
std::string table_json(const TableSpec& table);

// A clustered table: column 1 "id" (bigint, primary key, common handle),
// column 2 "body" (varchar), column 3 "title" (varchar); index 7 is the
// full-text index on (body, title), index 1 the primary index on (id).
TableSpec sample_table();

// Row format v2. `values` are (column id, value bytes) of the non-null
// columns, `nulls` the null column ids; ids are sorted here. `big` forces
// the wide form (also chosen when an id > 255 or the values pass 65535).
std::string row_v2(std::vector<std::pair<uint32_t, std::string>> values, std::vector<uint32_t> nulls = {},
                   bool big = false);

// Row-v2 integer values: little-endian in the fewest of 1, 2, 4, 8 bytes.
std::string v2_int(int64_t v);
std::string v2_uint(uint64_t v);

// Datums: flag 3 (int), 4 (uint), 1 (memory-comparable bytes), 2 (compact bytes).
std::string datum_int(int64_t v);
std::string datum_uint(uint64_t v);
std::string datum_bytes(std::string_view v);
std::string datum_compact_bytes(std::string_view v);

// "t" + the table id (8 bytes, big-endian, sign bit flipped) + "_r" + handle.
std::string record_key(int64_t table_id, std::string_view handle);

// An import file, built field by field.
class ImportFileBuilder {
 public:
  ImportFileBuilder& version(uint8_t v) { version_ = v; return *this; }
  ImportFileBuilder& description(std::string json) { description_ = std::move(json); return *this; }
  ImportFileBuilder& doc_version(uint64_t v) { doc_version_ = v; return *this; }
  ImportFileBuilder& record(std::string key, std::string value) {
    records_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  // Version byte, 8-byte big-endian description length, the description,
  // 8-byte big-endian document version, then each record as 8-byte key
  // length, 8-byte value length, key, value.
  std::string bytes() const;
  // The byte offset where record `i` starts (i == count: the file's end).
  size_t record_offset(size_t i) const;

 private:
  uint8_t version_ = 1;
  std::string description_;
  uint64_t doc_version_ = 0;
  std::vector<std::pair<std::string, std::string>> records_;
};

void put_be64(std::string& out, uint64_t v);

}  // namespace vorn::testing::import_file
