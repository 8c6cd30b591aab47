// Conversion of the table-schema model into the API messages. No validation
// happens here; the API-level checks run on the converted messages.
#include <fmt/format.h>

#include "vorn_grpc/zedo_types/table_info.h"

namespace vorn::grpc::zedo_types {

namespace {

constexpr std::uint32_t kPrimaryKeyFlag = 2;

// One API column from a table column and the name it goes by (the table
// column's own for the table, the index column's for an index).
vorn::ColumnInfo convert_column(const ColumnInfo& column, const CIStr& name) {
  const FieldType& ft = column.field_type;
  vorn::ColumnInfo out;
  out.set_column_id(column.id);
  out.set_column_name(name.lower_case);
  out.set_type(static_cast<std::int32_t>(ft.tp));
  out.set_collation(0);
  out.set_column_length(ft.flen);
  out.set_decimal(ft.decimal);
  out.set_flag(ft.flag);
  if (ft.elems) {
    for (const std::string& e : *ft.elems) out.add_elems(e);
  }
  out.set_is_primary_key((ft.flag & kPrimaryKeyFlag) != 0);
  out.set_is_array(ft.array);
  return out;
}

// The table-schema kinds are numbered differently from the API's; only the
// full-text kind has an API counterpart.
vorn::IndexKind convert_index_kind(IndexType tp) {
  return tp == IndexType::Fulltext ? vorn::FullText : vorn::Unknown;
}

}  // namespace

vorn::TableInfo TableInfo::get_grpc_table_info() const {
  vorn::TableInfo out;
  out.set_table_id(id);
  out.set_table_name(name.lower_case);
  out.set_database_name("");
  out.set_version(version);
  for (const ColumnInfo& column : columns) *out.add_columns() = convert_column(column, column.name);
  out.set_is_clustered(pk_is_handle || is_common_handle);
  return out;
}

base::Result<vorn::IndexInfo> TableInfo::trans_to_grpc_index_info(const IndexInfo& index) const {
  vorn::IndexInfo out;
  out.set_table_id(id);
  out.set_index_id(index.id);
  out.set_index_name(index.name.lower_case);
  out.set_index_type(convert_index_kind(index.tp));
  for (const IndexColumn& ic : index.columns) {
    // The offset comes from outside (the import file); it must name a column.
    if (ic.offset < 0 || static_cast<std::size_t>(ic.offset) >= columns.size()) {
      return base::Error(base::ErrorKind::kInvalidInput,
                         fmt::format("Index column offset={} out of range, index_id={}, columns={}",
                                     ic.offset, index.id, columns.size()));
    }
    *out.add_columns() = convert_column(columns[static_cast<std::size_t>(ic.offset)], ic.name);
  }
  out.set_is_unique(index.unique);
  return out;
}

base::Result<std::optional<vorn::IndexInfo>> TableInfo::get_grpc_index_info(
    std::int64_t index_id) const {
  for (const IndexInfo& index : indexes) {
    if (index.id != index_id) continue;
    VORN_ASSIGN_OR_RETURN(vorn::IndexInfo out, trans_to_grpc_index_info(index));
    return std::optional<vorn::IndexInfo>(std::move(out));
  }
  return std::optional<vorn::IndexInfo>();
}

base::Result<std::optional<vorn::IndexInfo>> TableInfo::get_grpc_pk_index_info() const {
  for (const IndexInfo& index : indexes) {
    if (!index.primary) continue;
    VORN_ASSIGN_OR_RETURN(vorn::IndexInfo out, trans_to_grpc_index_info(index));
    return std::optional<vorn::IndexInfo>(std::move(out));
  }
  return std::optional<vorn::IndexInfo>();
}

}  // namespace vorn::grpc::zedo_types
