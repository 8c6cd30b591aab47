/*
 * Builds deserialization errors and renders them as a readable message or in a debug form. Each
 * factory sets the kind and just the fields that this kind uses, and both renderers switch on the
 * kind to read those same fields back. A new kind therefore needs a factory and a case in each
 * renderer.
 */
#include "fulmex/src/error/deserialize_error.h"

#include <fmt/format.h>

#include "fulmex/src/error/debug_text.h"

namespace fulmex {

// These names appear verbatim in both text forms, so changing one changes the error texts.
std::string_view value_type_name(ValueType type) {
  switch (type) {
    case ValueType::kNull: return "Null";
    case ValueType::kString: return "String";
    case ValueType::kU64: return "U64";
    case ValueType::kI64: return "I64";
    case ValueType::kF64: return "F64";
    case ValueType::kDateTime: return "DateTime";
    case ValueType::kFacet: return "Facet";
    case ValueType::kBytes: return "Bytes";
    case ValueType::kIpAddr: return "IpAddr";
    case ValueType::kBool: return "Bool";
    case ValueType::kPreTokStr: return "PreTokStr";
    case ValueType::kArray: return "Array";
    case ValueType::kObject: return "Object";
    case ValueType::kJSONObject: return "JSONObject";
  }
  // Reached only for a number that matches no enumerator.
  return "Null";
}

DeserializeError DeserializeError::unsupported_type(ValueType type) {
  DeserializeError e(Kind::kUnsupportedType);
  e.first_ = type;
  return e;
}

// The order matters: first_ holds the expected type and second_ the actual one, and both renderers
// rely on it.
DeserializeError DeserializeError::type_mismatch(ValueType expected, ValueType actual) {
  DeserializeError e(Kind::kTypeMismatch);
  e.first_ = expected;
  e.second_ = actual;
  return e;
}

DeserializeError DeserializeError::corrupted_value(common::IoError io_error) {
  DeserializeError e(Kind::kCorruptedValue);
  // Copies of the error share this one immutable IoError. The renderers dereference io_ without a
  // null check, which holds because this factory sets it together with the kind.
  e.io_ = std::make_shared<const common::IoError>(std::move(io_error));
  return e;
}

DeserializeError DeserializeError::custom(std::string text) {
  DeserializeError e(Kind::kCustom);
  e.text_ = std::move(text);
  return e;
}

DeserializeError DeserializeError::unsupported_version(std::uint32_t found,
                                                       std::uint32_t max_supported) {
  DeserializeError e(Kind::kUnsupportedVersion);
  e.found_ = found;
  e.max_supported_ = max_supported;
  return e;
}

std::string DeserializeError::to_string() const {
  switch (kind_) {
    case Kind::kUnsupportedType:
      return fmt::format("Unsupported Type: {} cannot be deserialized from the given visitor",
                         value_type_name(first_));
    case Kind::kTypeMismatch:
      // Expected U64 and actual String give "Type Mismatch: Expected U64 but found String".
      return fmt::format("Type Mismatch: Expected {} but found {}", value_type_name(first_),
                         value_type_name(second_));
    case Kind::kCorruptedValue:
      return fmt::format("The value could not be read: {}", io_->to_string());
    // Custom text is returned as given, without prefix or quotes.
    case Kind::kCustom: return text_;
    case Kind::kUnsupportedVersion:
      return fmt::format("Version {}, Max version supported: {}", found_, max_supported_);
  }
  return {};
}

std::string DeserializeError::debug_string() const {
  switch (kind_) {
    case Kind::kUnsupportedType:
      return fmt::format("UnsupportedType({})", value_type_name(first_));
    case Kind::kTypeMismatch:
      // Doubled braces are fmt's escape for literal ones, giving "TypeMismatch { expected: U64,
      // actual: String }".
      return fmt::format("TypeMismatch {{ expected: {}, actual: {} }}", value_type_name(first_),
                         value_type_name(second_));
    case Kind::kCorruptedValue: return fmt::format("CorruptedValue({})", io_->debug_string());
    // Quoting escapes the free text, so a line break or quote inside it can't be confused with the
    // surrounding form.
    case Kind::kCustom: return fmt::format("Custom({})", debug_quoted(text_));
    case Kind::kUnsupportedVersion:
      return fmt::format("UnsupportedVersion({}, {})", found_, max_supported_);
  }
  return {};
}

}  // namespace fulmex
