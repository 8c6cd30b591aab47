// Row events as the index sees them: the `RowDataAccess` interface that CDC
// records and import rows both present, the import row `RawDoc`, and
// `FulmexDoc`, the engine document built from one event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"
#include "fulmex/src/document/compact_doc.h"
#include "fulmex/src/schema/schema.h"
#include "vorn_grpc/generated/vorn.pb.h"
#include "vorn_shard/utils/schema/index_meta.h"

namespace vorn::shard::writer {

enum class OperationType : uint8_t { kInsert = 0, kUpdate = 1, kDelete = 2 };

// "Insert", "Update", "Delete": the form log lines print.
std::string_view operation_type_name(OperationType op);

// One row event. Values are always text (there is no null); what a missing
// value answers is the implementation's choice. A value is a view into the
// row, valid while the row lives unchanged: the document copies it once.
class RowDataAccess {
 public:
  virtual ~RowDataAccess() = default;
  virtual base::Result<OperationType> get_dml_type() const = 0;
  virtual base::Result<std::string_view> get_index_column_value(const vorn::ColumnInfo& column) const = 0;
  virtual base::Result<std::string_view> get_pk_column_value(const vorn::ColumnInfo& column) const = 0;
};

// One decoded import row. Lookups answer the first entry of the column's id.
struct RawDoc final : RowDataAccess {
  std::string handle;
  std::vector<std::pair<int64_t, std::string>> index_column_values;
  std::vector<std::pair<int64_t, std::string>> pk_column_values;
  uint64_t version = 0;
  OperationType op_type = OperationType::kInsert;

  base::Result<OperationType> get_dml_type() const override { return op_type; }
  // "Index column {:?} is not found" with the column's log form.
  base::Result<std::string_view> get_index_column_value(const vorn::ColumnInfo& column) const override;
  // "PK column {:?} is not found" with the column's log form.
  base::Result<std::string_view> get_pk_column_value(const vorn::ColumnInfo& column) const override;
};

// The engine field ids a shard's documents fill, looked up once per shard
// (the schema never changes). Borrows nothing: holds copies of the columns.
class DocFields {
 public:
  // Looks up "handle", "handle_fast", "column_-1024", every index column's
  // field and every primary-key column's field that is not an index column.
  // A missing field fails with "Failed to get field={}, schema={:?}" over
  // the engine's error. A primary-key column of an unsupported kind is not
  // looked up; documents fail on it ("Unsupported PK column={:?}").
  static base::Result<DocFields> resolve(const fulmex::schema::Schema& schema,
                                         const std::vector<vorn::ColumnInfo>& index_columns,
                                         const std::vector<vorn::ColumnInfo>& pk_columns);

 private:
  friend struct FulmexDoc;
  struct PkField {
    vorn::ColumnInfo column;
    utils::schema::PkValueKind kind;
    fulmex::schema::Field field{0};
  };
  DocFields() = default;

  fulmex::schema::Field handle_{0};
  fulmex::schema::Field handle_fast_{0};
  fulmex::schema::Field version_{0};
  std::vector<std::pair<vorn::ColumnInfo, fulmex::schema::Field>> index_;
  std::vector<PkField> pk_;  // only the columns that are not index columns
};

// The document of one row event, moved into the fragment writer.
struct FulmexDoc {
  std::string handle;
  fulmex::document::CompactDoc doc;  // empty for a delete
  uint64_t version = 0;
  uint64_t estimated_bytes = 0;  // 0 for a delete
  OperationType op_type = OperationType::kInsert;

  // Builds the document of `row`: a Delete reads no column and gives an
  // empty document; otherwise the fields "handle" (bytes), "handle_fast"
  // (lowercase hex), "column_-1024" (version), each index column's text and
  // each remaining primary-key column converted by its kind (strict decimal
  // for integers, the text's bytes for strings). The row's own errors pass
  // through unchanged; conversion errors name the value and the column.
  static base::Result<FulmexDoc> create(std::string_view handle, uint64_t version, const RowDataAccess& row,
                                        const DocFields& fields);

  // The same, looking the fields up in `schema` for this one document.
  static base::Result<FulmexDoc> create(std::string_view handle, uint64_t version, const RowDataAccess& row,
                                        const fulmex::schema::Schema& schema,
                                        const std::vector<vorn::ColumnInfo>& index_columns,
                                        const std::vector<vorn::ColumnInfo>& pk_columns);

 private:
  static base::Result<FulmexDoc> build(std::string_view handle, uint64_t version, OperationType op,
                                       const RowDataAccess& row, const DocFields& fields);
};

// Strict decimal: optional sign ('+' only for unsigned, '+' or '-' for
// signed), then one or more ASCII digits within range; nothing else, no
// trimming.
std::optional<uint64_t> parse_u64_decimal(std::string_view text);
std::optional<int64_t> parse_i64_decimal(std::string_view text);

}  // namespace vorn::shard::writer

template <>
struct fmt::formatter<vorn::shard::writer::OperationType> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(vorn::shard::writer::OperationType op, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(vorn::shard::writer::operation_type_name(op), ctx);
  }
};
