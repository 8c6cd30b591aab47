// Reading the table-schema JSON: one record description per record, fields in
// declaration order (which decides the missing field reported first and the
// element order of the array form).
#include "json/enum.h"
#include "base/never_destroyed.h"
#include "json/record.h"
#include "json/value_readers.h"
#include "vorn_grpc/zedo_types/table_info.h"

namespace vorn::grpc::zedo_types {

namespace {

using json::as_bool;
using json::as_int;
using json::as_list;
using json::as_string;
using json::Record;

// The static is built on the first call and shared by later ones. Records that contain a name call
// this function instead of using a global, so the inner description exists before the outer one is
// built. In array form the order below means ["Orders", "orders"] gives the original first.
const Record<CIStr>& cistr_record() {
  static const auto& record = base::never_destroyed(Record<CIStr>("CIStr")
                                 .required("O", &CIStr::original, as_string)
                                 .required("L", &CIStr::lower_case, as_string));
  return record;
}

// The type given to as_int sets the accepted range: Tp takes 0 to 255 and Flag 32 unsigned bits,
// while Flen and Decimal are signed so that -1 reads. The two optional lists are absent both when
// the key is missing and when it is null.
const Record<FieldType>& field_type_record() {
  static const auto& record =
      base::never_destroyed(Record<FieldType>("FieldType")
          .required("Tp", &FieldType::tp, as_int<std::uint8_t>)
          .required("Flag", &FieldType::flag, as_int<std::uint32_t>)
          .required("Flen", &FieldType::flen, as_int<std::int32_t>)
          .required("Decimal", &FieldType::decimal, as_int<std::int32_t>)
          .required("Charset", &FieldType::charset, as_string)
          .required("Collate", &FieldType::collate, as_string)
          .optional("Elems", &FieldType::elems, as_list(as_string))
          .optional("ElemsIsBinaryLit", &FieldType::elems_is_binary_lit, as_list(as_bool))
          .required("Array", &FieldType::array, as_bool));
  return record;
}

// The offset is stored as it was read. Index conversion finds a column by its place in the list,
// not by this number.
const Record<ColumnInfo>& column_record() {
  static const auto& record = base::never_destroyed(Record<ColumnInfo>("ColumnInfo")
                                 .required("id", &ColumnInfo::id, as_int<std::int64_t>)
                                 .required("name", &ColumnInfo::name, cistr_record())
                                 .required("offset", &ColumnInfo::offset, as_int<std::int32_t>)
                                 .required("type", &ColumnInfo::field_type, field_type_record()));
  return record;
}

// A negative or too large offset still reads, as long as it fits 32 bits. It is compared with the
// table's columns only when the index is converted, which then returns an error.
const Record<IndexColumn>& index_column_record() {
  static const auto& record = base::never_destroyed(Record<IndexColumn>("IndexColumn")
                                 .required("name", &IndexColumn::name, cistr_record())
                                 .required("offset", &IndexColumn::offset, as_int<std::int32_t>)
                                 .required("length", &IndexColumn::length, as_int<std::int32_t>));
  return record;
}

// A number must first fit the 8-bit type and then be listed: 300 fails as not being a u8, while 9
// fits but is answered with the list of known numbers.
const json::NumericEnum<IndexType, std::uint8_t>& index_type_enum() {
  static const json::NumericEnum<IndexType, std::uint8_t> kinds{
      {0, IndexType::Invalid}, {1, IndexType::Btree},    {2, IndexType::Hash},
      {3, IndexType::Rtree},   {4, IndexType::Hypo},     {5, IndexType::Vector},
      {6, IndexType::Inverted}, {7, IndexType::HNSW},    {8, IndexType::Fulltext},
  };
  return kinds;
}

// Names match exactly, including case, so "ngram_v1" is an unknown variant. The error message
// lists the names in the order given here.
const json::Enum<ParserType>& parser_type_enum() {
  static const auto& parsers = base::never_destroyed(json::Enum<ParserType>()
                                  .unit("INVALID", ParserType::Invalid)
                                  .unit("STANDARD_V1", ParserType::StandardV1)
                                  .unit("MULTILINGUAL_V1", ParserType::MultilingualV1)
                                  .unit("NGRAM_V1", ParserType::NgramV1));
  return parsers;
}

// Other keys in the object, such as parser_options, are skipped and do not reach the model.
const Record<FullTextIndexInfo>& full_text_record() {
  static const auto& record =
      base::never_destroyed(Record<FullTextIndexInfo>("FullTextIndexInfo")
          .required("parser_type", &FullTextIndexInfo::parser_type, parser_type_enum()));
  return record;
}

// Only the table name and the full-text info may be left out; a missing flag such as mv_index is
// an error and does not default to false.
const Record<IndexInfo>& index_record() {
  static const auto& record =
      base::never_destroyed(Record<IndexInfo>("IndexInfo")
          .required("id", &IndexInfo::id, as_int<std::int64_t>)
          .required("idx_name", &IndexInfo::name, cistr_record())
          .optional("tbl_name", &IndexInfo::table, cistr_record())
          .required("idx_cols", &IndexInfo::columns, as_list(index_column_record()))
          .required("index_type", &IndexInfo::tp, index_type_enum())
          .required("is_unique", &IndexInfo::unique, as_bool)
          .required("is_primary", &IndexInfo::primary, as_bool)
          .required("is_invisible", &IndexInfo::invisible, as_bool)
          .required("is_global", &IndexInfo::global, as_bool)
          .required("mv_index", &IndexInfo::mv_index, as_bool)
          .optional("full_text_index", &IndexInfo::full_text_info, full_text_record()));
  return record;
}

// The array form needs ten values in just this order, as in [7, ["T", "t"], "c", "d", [], [],
// false, true, 1, 2]; nine values give "invalid length 9". Swapping two fields of the same type
// here would silently swap their values in that form. The version is limited to 16 bits, so 65536
// is refused.
const Record<TableInfo>& table_record() {
  static const auto& record =
      base::never_destroyed(Record<TableInfo>("TableInfo")
          .required("id", &TableInfo::id, as_int<std::int64_t>)
          .required("name", &TableInfo::name, cistr_record())
          .required("charset", &TableInfo::charset, as_string)
          .required("collate", &TableInfo::collate, as_string)
          .required("cols", &TableInfo::columns, as_list(column_record()))
          .required("index_info", &TableInfo::indexes, as_list(index_record()))
          .required("pk_is_handle", &TableInfo::pk_is_handle, as_bool)
          .required("is_common_handle", &TableInfo::is_common_handle, as_bool)
          .required("update_timestamp", &TableInfo::update_ts, as_int<std::uint64_t>)
          .required("version", &TableInfo::version, as_int<std::uint16_t>));
  return record;
}

}  // namespace

// Takes exactly one JSON value: white space after it is accepted, a second value is an error. A
// failure is of kind kInvalidInput, and its text ends with the line and column.
base::Result<TableInfo> TableInfo::from_json(std::string_view text) {
  return json::parse_document(text, table_record());
}

}  // namespace vorn::grpc::zedo_types
