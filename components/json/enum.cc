/*
 * Reads the parts of an enum value that do not depend on its C++ type. read_enum_head consumes the
 * name and yields an index into the shape's variants. For the object form the caller must then
 * read the value, with read_unit_value or a payload reader, and finish with end_enum_object. The
 * reader's position carries the state between these steps, so their order is fixed.
 */
#include "json/enum.h"

#include <fmt/format.h>

namespace vorn::json::detail {

using base::Result;
using base::Status;

namespace {

Result<std::size_t> find_variant(Reader& r, const EnumShape& shape, std::string_view name) {
  for (std::size_t i = 0; i < shape.variants.size(); ++i) {
    if (shape.variants[i].name == name) return i;
  }
  if (shape.unknown_message) {
    if (auto text = shape.unknown_message(name)) return r.error_at_last(std::move(*text));
  }
  std::vector<std::string_view> names;
  names.reserve(shape.variants.size());
  for (const auto& v : shape.variants) names.push_back(v.name);
  return r.error_at_last(unknown_variant_message(name, names));
}

}  // namespace

Result<EnumHead> read_enum_head(Reader& r, const EnumShape& shape) {
  VORN_ASSIGN_OR_RETURN(ValueKind kind, r.peek_kind());
  if (kind == ValueKind::kString) {
    VORN_ASSIGN_OR_RETURN(std::string_view name, r.read_str());
    VORN_ASSIGN_OR_RETURN(std::size_t index, find_variant(r, shape, name));
    const VariantShape& variant = shape.variants[index];
    // Enum<T> dereferences the stored value for a bare string, and payload variants store none, so
    // they must be rejected here.
    if (variant.has_payload) {
      return r.error_at_last(invalid_type_message("unit variant", variant.payload_expected));
    }
    return EnumHead{index, false};
  }
  if (kind == ValueKind::kObject) {
    VORN_RETURN_IF_ERROR(r.begin_object());
    VORN_ASSIGN_OR_RETURN(auto key, r.next_key());
    // An empty object names no variant; its '}' is the byte at fault.
    if (!key) return r.error_at_last("expected value");
    VORN_ASSIGN_OR_RETURN(std::size_t index, find_variant(r, shape, *key));
    // The key is consumed but its colon is still pending; reading the value takes it.
    return EnumHead{index, true};
  }
  return r.error_at_next("expected value");
}

Status read_unit_value(Reader& r, const EnumShape& shape) {
  VORN_ASSIGN_OR_RETURN(ValueKind kind, r.peek_kind());
  if (kind == ValueKind::kNull) return r.read_null();
  if (kind == ValueKind::kObject && shape.accept_empty_object) {
    VORN_RETURN_IF_ERROR(r.begin_object());
    VORN_ASSIGN_OR_RETURN(auto key, r.next_key());
    if (key) return r.error_at_last(invalid_type_message("map", "unit"));
    // next_key has consumed the inner '}' by now; the outer object is still open for
    // end_enum_object.
    return {};
  }
  return r.invalid_type("unit");
}

Status end_enum_object(Reader& r) {
  VORN_ASSIGN_OR_RETURN(bool closed, r.try_end_object());
  // The offending byte is unread, so {"A":null,"B":1} is reported at the comma, column 10.
  if (!closed) return r.error_at_next("expected value");
  return {};
}

std::string one_of_numbers(const std::vector<long long>& numbers) {
  return fmt::format("one of: {}", fmt::join(numbers, ", "));
}

}  // namespace vorn::json::detail
