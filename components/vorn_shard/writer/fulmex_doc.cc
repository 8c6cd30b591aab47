/*
 * Turns one row event into an engine document. The field ids are resolved from the schema first,
 * normally once for many rows, and each create call then asks the row for its operation, copies
 * handle and version, and adds the column texts under those ids, converting key columns by kind.
 * The first error ends the work and is returned in place of a document, so a half-filled one does
 * not get out. The resolved fields must come from the same schema as the index that receives the
 * documents.
 */
#include "vorn_shard/writer/fulmex_doc.h"

#include <limits>

#include "codec/hex.h"
#include "vorn_grpc/lib/debug_form.h"
#include "vorn_grpc/lib/store_name.h"

namespace vorn::shard::writer {
namespace {

using fulmex::schema::Field;
using utils::schema::PkValueKind;

base::Result<Field> lookup_field(const fulmex::schema::Schema& schema, std::string_view name) {
  auto field = schema.get_field(name);
  if (!field.ok()) {
    return fulmex::to_base_error(field.error())
        .context(fmt::format("Failed to get field={}, schema={}", name, schema.debug_string()));
  }
  return *field;
}

// Scans linearly and returns a view into the stored string. An empty text is a found value; only a
// missing id is an error.
base::Result<std::string_view> find_value(const std::vector<std::pair<int64_t, std::string>>& values,
                                     const vorn::ColumnInfo& column, const char* what) {
  for (const auto& [id, text] : values) {
    if (id == column.column_id()) return text;
  }
  return base::Error(base::ErrorKind::kNotFound, fmt::format("{} column {} is not found", what, grpc::debug(column)));
}

// Converts the engine's result type to the base status that VORN_RETURN_IF_ERROR is used with
// here.
base::Status engine(fulmex::Result<void> r) {
  if (!r.ok()) return fulmex::to_base_error(r.error());
  return base::ok_status();
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Digits only, at least one; false on overflow past `limit`.
bool parse_digits(std::string_view digits, uint64_t limit, uint64_t& out) {
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying, so `v` cannot wrap. With the limit
    // 18446744073709551615 and v = 1844674407370955161, the digit 5 gives a bound equal to v and
    // passes, while 6 gives a bound one lower and fails. The limit must be at least 9, or the
    // subtraction itself would wrap.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

std::string_view operation_type_name(OperationType op) {
  switch (op) {
    case OperationType::kInsert: return "Insert";
    case OperationType::kUpdate: return "Update";
    case OperationType::kDelete: return "Delete";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // warn when a new enumerator is not handled.
  return "Unknown";
}

std::optional<uint64_t> parse_u64_decimal(std::string_view text) {
  // At most one plus is removed. A lone "+" leaves nothing and fails, and "++5" or "-5" fails at
  // the remaining sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  uint64_t v = 0;
  if (!parse_digits(text, std::numeric_limits<uint64_t>::max(), v)) return std::nullopt;
  return v;
}

std::optional<int64_t> parse_i64_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The magnitude of INT64_MIN is one more than INT64_MAX.
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t v = 0;
  if (!parse_digits(text, limit, v)) return std::nullopt;
  // Negates while still unsigned, since negating INT64_MIN as a signed value would overflow. A
  // magnitude of 5 becomes 2^64 - 5, which converts to -5; 2^63 maps to itself and converts to
  // INT64_MIN.
  return negative ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
}

base::Result<std::string_view> RawDoc::get_index_column_value(const vorn::ColumnInfo& column) const {
  return find_value(index_column_values, column, "Index");
}

base::Result<std::string_view> RawDoc::get_pk_column_value(const vorn::ColumnInfo& column) const {
  return find_value(pk_column_values, column, "PK");
}

base::Result<DocFields> DocFields::resolve(const fulmex::schema::Schema& schema,
                                           const std::vector<vorn::ColumnInfo>& index_columns,
                                           const std::vector<vorn::ColumnInfo>& pk_columns) {
  DocFields f;
  VORN_ASSIGN_OR_RETURN(f.handle_, lookup_field(schema, utils::schema::kHandleField));
  VORN_ASSIGN_OR_RETURN(f.handle_fast_, lookup_field(schema, utils::schema::kHandleFastField));
  VORN_ASSIGN_OR_RETURN(f.version_, lookup_field(schema, utils::schema::kVersionField));
  f.index_.reserve(index_columns.size());
  for (const vorn::ColumnInfo& column : index_columns) {
    VORN_ASSIGN_OR_RETURN(Field field, lookup_field(schema, grpc::store_name(column)));
    f.index_.emplace_back(column, field);
  }
  for (const vorn::ColumnInfo& column : pk_columns) {
    // A key column that is also indexed already gets its text through index_; keeping it here
    // would add a second value to the same field.
    if (utils::schema::is_index_column(index_columns, column.column_id())) continue;
    PkField pk{column, utils::schema::pk_value_kind(column)};
    // An unsupported column stays in the list with its default field id, so that build reaches it
    // and fails. Leaving it out would let documents through without that key column.
    if (pk.kind != PkValueKind::kUnsupported) {
      VORN_ASSIGN_OR_RETURN(pk.field, lookup_field(schema, grpc::store_name(column)));
    }
    f.pk_.push_back(std::move(pk));
  }
  return f;
}

base::Result<FulmexDoc> FulmexDoc::create(std::string_view handle, uint64_t version, const RowDataAccess& row,
                                          const DocFields& fields) {
  VORN_ASSIGN_OR_RETURN(OperationType op, row.get_dml_type());
  return build(handle, version, op, row, fields);
}

base::Result<FulmexDoc> FulmexDoc::create(std::string_view handle, uint64_t version, const RowDataAccess& row,
                                          const fulmex::schema::Schema& schema,
                                          const std::vector<vorn::ColumnInfo>& index_columns,
                                          const std::vector<vorn::ColumnInfo>& pk_columns) {
  VORN_ASSIGN_OR_RETURN(OperationType op, row.get_dml_type());
  // A delete returns before the lookup, so it works even when the schema lacks a field. The empty
  // DocFields is never read, as build leaves before using it.
  if (op == OperationType::kDelete) return build(handle, version, op, row, DocFields());
  VORN_ASSIGN_OR_RETURN(DocFields fields, DocFields::resolve(schema, index_columns, pk_columns));
  return build(handle, version, op, row, fields);
}

base::Result<FulmexDoc> FulmexDoc::build(std::string_view handle, uint64_t version, OperationType op,
                                         const RowDataAccess& row, const DocFields& fields) {
  FulmexDoc out;
  out.handle = std::string(handle);
  out.version = version;
  out.op_type = op;
  // Handle, version and operation are all a delete carries; the document stays empty and the
  // estimate 0.
  if (op == OperationType::kDelete) return out;

  fulmex::document::CompactDoc& doc = out.doc;
  VORN_RETURN_IF_ERROR(engine(doc.add_bytes(fields.handle_, as_bytes(handle))));
  // The hex text of a handle of up to kHexOnStack bytes is built on the
  // stack: the engine copies it, and a string would be one more allocation
  // per row.
  constexpr std::size_t kHexOnStack = 64;
  char hex_on_stack[2 * kHexOnStack];
  std::string hex_on_heap;
  std::string_view hex;
  // A 64-byte handle fills the 128 characters exactly, and 65 bytes go to the heap. The buffer has
  // no terminator, so the view carries the length. Both stores are declared outside the branches
  // because the view must still be valid at add_text.
  if (handle.size() <= kHexOnStack) {
    codec::hex_lower_to(handle, hex_on_stack);
    hex = std::string_view(hex_on_stack, 2 * handle.size());
  } else {
    hex_on_heap = codec::hex_lower(handle);
    hex = hex_on_heap;
  }
  VORN_RETURN_IF_ERROR(engine(doc.add_text(fields.handle_fast_, hex)));
  VORN_RETURN_IF_ERROR(engine(doc.add_u64(fields.version_, version)));
  // The handle counts three times: its bytes and its hex text at two
  // characters per byte.
  uint64_t estimate = 3 * uint64_t{handle.size()} + 8;

  for (const auto& [column, field] : fields.index_) {
    VORN_ASSIGN_OR_RETURN(std::string_view text, row.get_index_column_value(column));
    VORN_RETURN_IF_ERROR(engine(doc.add_text(field, text)));
    estimate += text.size();
  }
  for (const DocFields::PkField& pk : fields.pk_) {
    // The value is fetched before the kind is looked at, so a missing value is reported ahead of
    // an unsupported column.
    VORN_ASSIGN_OR_RETURN(std::string_view text, row.get_pk_column_value(pk.column));
    switch (pk.kind) {
      case PkValueKind::kBytes:
        VORN_RETURN_IF_ERROR(engine(doc.add_bytes(pk.field, as_bytes(text))));
        estimate += text.size();
        break;
      case PkValueKind::kU64: {
        std::optional<uint64_t> v = parse_u64_decimal(text);
        // Text that is not a strict decimal, such as " 7" or "7.0", fails the whole document
        // instead of being skipped.
        if (!v) {
          return base::Error(base::ErrorKind::kInvalidInput,
                             fmt::format("Failed to parse value '{}' as u64 for column {}", text, grpc::debug(pk.column)));
        }
        VORN_RETURN_IF_ERROR(engine(doc.add_u64(pk.field, *v)));
        estimate += 8;
        break;
      }
      case PkValueKind::kI64: {
        std::optional<int64_t> v = parse_i64_decimal(text);
        if (!v) {
          return base::Error(base::ErrorKind::kInvalidInput,
                             fmt::format("Failed to parse value '{}' as i64 for column {}", text, grpc::debug(pk.column)));
        }
        VORN_RETURN_IF_ERROR(engine(doc.add_i64(pk.field, *v)));
        // Integers count as 8 bytes however many digits the text had.
        estimate += 8;
        break;
      }
      case PkValueKind::kUnsupported:
        return utils::schema::unsupported_pk_column(pk.column);
    }
  }
  // For handle "a", one index text "v5" and an integer key, the estimate is 3 * 1 + 8 = 11, then
  // 13 with the text, then 21 with the key.
  out.estimated_bytes = estimate;
  return out;
}

}  // namespace vorn::shard::writer
