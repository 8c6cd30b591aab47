// The failures of decoding a stored document, and the value kinds they name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fulmex/common/io_error.h"

namespace fulmex {

// The value kinds that decoding errors name, in their declared order.
enum class ValueType {
  kNull, kString, kU64, kI64, kF64, kDateTime, kFacet, kBytes, kIpAddr, kBool,
  kPreTokStr, kArray, kObject, kJSONObject,
};

// The printed name: "Null", "String", ..., "JSONObject".
std::string_view value_type_name(ValueType type);

class DeserializeError {
 public:
  enum class Kind { kUnsupportedType, kTypeMismatch, kCorruptedValue, kCustom, kUnsupportedVersion };

  static DeserializeError unsupported_type(ValueType type);
  static DeserializeError type_mismatch(ValueType expected, ValueType actual);
  static DeserializeError corrupted_value(common::IoError io_error);
  static DeserializeError custom(std::string text);
  static DeserializeError unsupported_version(std::uint32_t found, std::uint32_t max_supported);

  Kind kind() const { return kind_; }

  // The display text, e.g. "Type Mismatch: Expected String but found U64".
  std::string to_string() const;
  // The variant's name and its payload, e.g. TypeMismatch { expected: String, actual: U64 }.
  std::string debug_string() const;

 private:
  explicit DeserializeError(Kind kind) : kind_(kind) {}
  Kind kind_;
  ValueType first_ = ValueType::kNull;   // unsupported or expected type
  ValueType second_ = ValueType::kNull;  // actual type
  std::uint32_t found_ = 0;
  std::uint32_t max_supported_ = 0;
  std::string text_;
  // Shared so that the error stays cheap to copy.
  std::shared_ptr<const common::IoError> io_;
};

}  // namespace fulmex
