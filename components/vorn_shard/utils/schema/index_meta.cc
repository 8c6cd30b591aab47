/*
 * Turns a table and an index description into a shard's column lists, and those lists into the
 * engine's schema. Validation comes before any column is copied, and the lists do not change
 * afterwards. The schema step adds the fixed fields, then the index columns, then the key columns
 * left over; the order of these calls decides the field ids. Key columns are sorted into kinds by
 * type code and flag bits, and the first error ends the work with no partial result.
 */
#include "vorn_shard/utils/schema/index_meta.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vorn_grpc/lib/debug_form.h"
#include "vorn_grpc/lib/store_name.h"
#include "vorn_grpc/lib/validate.h"

namespace vorn::shard::utils::schema {
namespace {

// Type codes are matched exactly, while the two flags below are single bits tested with a mask, so
// other bits set in the same word do not matter.
constexpr std::array<int32_t, 5> kIntegerTypes = {1, 2, 3, 8, 9};
constexpr std::array<int32_t, 7> kStringTypes = {15, 249, 250, 251, 252, 253, 254};
constexpr uint32_t kUnsignedFlag = 0x20;
constexpr uint32_t kBinaryFlag = 0x80;

template <size_t N>
bool contains(const std::array<int32_t, N>& codes, int32_t type) {
  return std::ranges::find(codes, type) != codes.end();
}

}  // namespace

// The integer test runs first, so the binary bit cannot turn an integer away: type 3 with flags
// 0xA0 gives kU64, because 0xA0 & 0x20 is not zero. Type 15 with 0x80 passes neither test and ends
// as kUnsupported.
PkValueKind pk_value_kind(const vorn::ColumnInfo& column) {
  if (contains(kIntegerTypes, column.type())) {
    return (column.flag() & kUnsignedFlag) != 0 ? PkValueKind::kU64 : PkValueKind::kI64;
  }
  if ((column.flag() & kBinaryFlag) == 0 && contains(kStringTypes, column.type())) return PkValueKind::kBytes;
  return PkValueKind::kUnsupported;
}

base::Error unsupported_pk_column(const vorn::ColumnInfo& column) {
  return base::Error(base::ErrorKind::kInvalidInput,
                     fmt::format("Unsupported PK column={}", grpc::debug(column)));
}

bool is_index_column(const std::vector<vorn::ColumnInfo>& index_columns, int64_t column_id) {
  return std::ranges::any_of(index_columns,
                             [column_id](const vorn::ColumnInfo& c) { return c.column_id() == column_id; });
}

base::Result<IndexMeta> IndexMeta::create(const vorn::TableInfo& table, const vorn::IndexInfo& index) {
  VORN_RETURN_IF_ERROR(grpc::validate_table_info(table));
  VORN_RETURN_IF_ERROR(grpc::validate_index_info(index));
  return IndexMeta({index.columns().begin(), index.columns().end()}, grpc::pk_columns(table));
}

base::Result<fulmex::schema::Schema> IndexMeta::build_index_schema() const {
  using namespace fulmex::schema;
  SchemaBuilder builder;
  const NumericOptions stored_number = NumericOptions().set_stored();
  const BytesOptions stored_bytes = BytesOptions().set_stored();
  VORN_RETURN_IF_ERROR(builder.add_bytes_field(std::string(kHandleField),
                                               BytesOptions().set_indexed().set_fieldnorms().set_stored()));
  VORN_RETURN_IF_ERROR(builder.add_text_field(std::string(kHandleFastField),
                                              TextOptions().set_fast(FastFieldTextOptions::is_enabled(true))));
  VORN_RETURN_IF_ERROR(builder.add_u64_field(std::string(kVersionField), stored_number));
  for (const vorn::ColumnInfo& column : index_columns_) {
    TextOptions text = TextOptions().set_indexing(TextFieldIndexing()
                                                      .set_tokenizer("default")
                                                      .set_record(IndexRecordOption::kWithFreqsAndPositions)
                                                      .set_fieldnorms(true));
    // A key column that is also an index column gets no field of its own below, so its value must
    // be stored here to be readable from the index.
    text.set_stored(column.is_primary_key());
    VORN_RETURN_IF_ERROR(builder.add_text_field(grpc::store_name(column), std::move(text)));
  }
  for (const vorn::ColumnInfo& column : pk_columns_) {
    // Adding the column again would repeat its name, which the builder refuses. The skip also
    // comes before the kind check, so that check applies just to key columns held in their own
    // field.
    if (is_index_column(index_columns_, column.column_id())) continue;
    switch (pk_value_kind(column)) {
      case PkValueKind::kU64:
        VORN_RETURN_IF_ERROR(builder.add_u64_field(grpc::store_name(column), stored_number));
        break;
      case PkValueKind::kI64:
        VORN_RETURN_IF_ERROR(builder.add_i64_field(grpc::store_name(column), stored_number));
        break;
      case PkValueKind::kBytes:
        VORN_RETURN_IF_ERROR(builder.add_bytes_field(grpc::store_name(column), stored_bytes));
        break;
      case PkValueKind::kUnsupported:
        return unsupported_pk_column(column);
    }
  }
  return std::move(builder).build();
}

}  // namespace vorn::shard::utils::schema
