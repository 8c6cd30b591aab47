/*
 * Turns column type codes into the enum, the enum into names, and a column's decimal property into
 * its fsp. Codes from outside should enter through field_type_from_code, which checks them before
 * the cast.
 */
#include "zedo_query_datatype/field_type.h"

namespace zedo_query_datatype {

std::optional<FieldTypeTp> field_type_from_code(int64_t code) {
  // The check must come before the cast: the enum is one byte wide, so 256 would otherwise become
  // 0 and pass as Unspecified.
  if (!is_known_field_type(code)) return std::nullopt;
  return static_cast<FieldTypeTp>(code);
}

std::string_view field_type_name(FieldTypeTp tp) {
  switch (tp) {
    case FieldTypeTp::Unspecified: return "Unspecified";
    case FieldTypeTp::Tiny: return "Tiny";
    case FieldTypeTp::Short: return "Short";
    case FieldTypeTp::Long: return "Long";
    case FieldTypeTp::Float: return "Float";
    case FieldTypeTp::Double: return "Double";
    case FieldTypeTp::Null: return "Null";
    case FieldTypeTp::Timestamp: return "Timestamp";
    case FieldTypeTp::LongLong: return "LongLong";
    case FieldTypeTp::Int24: return "Int24";
    case FieldTypeTp::Date: return "Date";
    case FieldTypeTp::Duration: return "Duration";
    case FieldTypeTp::DateTime: return "DateTime";
    case FieldTypeTp::Year: return "Year";
    case FieldTypeTp::NewDate: return "NewDate";
    case FieldTypeTp::VarChar: return "VarChar";
    case FieldTypeTp::Bit: return "Bit";
    case FieldTypeTp::ZeDoVectorFloat32: return "ZeDoVectorFloat32";
    case FieldTypeTp::Json: return "Json";
    case FieldTypeTp::NewDecimal: return "NewDecimal";
    case FieldTypeTp::Enum: return "Enum";
    case FieldTypeTp::Set: return "Set";
    case FieldTypeTp::TinyBlob: return "TinyBlob";
    case FieldTypeTp::MediumBlob: return "MediumBlob";
    case FieldTypeTp::LongBlob: return "LongBlob";
    case FieldTypeTp::Blob: return "Blob";
    case FieldTypeTp::VarString: return "VarString";
    case FieldTypeTp::String: return "String";
    case FieldTypeTp::Geometry: return "Geometry";
  }
  // Reached by a byte that was cast without the check, such as 17, since the switch has no
  // default.
  return "Unspecified";
}

int8_t column_fsp(const zedopb::protos::schema::ColumnInfo& col) {
  // Going through uint8_t and then int8_t keeps the sign of the low byte: 0x06 gives 6 and 0xFF
  // gives -1. No range is enforced, so a caller can receive a negative fsp.
  return col.decimal ? static_cast<int8_t>(static_cast<uint8_t>(*col.decimal & 0xFF)) : 0;
}

}  // namespace zedo_query_datatype
