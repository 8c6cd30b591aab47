// Error texts of the JSON layer, and the split form of a reader error.
//
// Every error the reader produces is a `base::Error` whose message is
// "<message> at line L column C". Callers that wrap the reader's error in a
// format of their own (for example a debug form that prints message, line and
// column separately) recover the three parts with `JsonError::from`.
//
// The message builders below produce the texts that typed readers (records,
// enums, numeric ranges) report; they are exposed so that callers with their
// own checks after reading a value word their complaints the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::json {

// A reader error split into its parts.
struct JsonError {
  std::string message;   // without the position suffix
  std::size_t line = 0;  // from 1
  std::size_t column = 0;

  // "<message> at line L column C".
  std::string text() const;

  // Recovers the parts from an error whose innermost message ends with the
  // reader's position suffix; nullopt when it does not.
  static std::optional<JsonError> from(const base::Error& error);

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// --- What was found, as typed readers name it in "invalid type" errors. ---

// "integer `5`" / "integer `-5`".
std::string found_integer(std::uint64_t value);
std::string found_integer(std::int64_t value);
// "floating point `1.5`"; an integral value shows ".0" ("floating point `1000.0`").
std::string found_float(double value);
// "boolean `true`".
std::string found_bool(bool value);
// "string \"text\"": the text in its debug (quoted) form, see
// text/debug_str.h.
std::string found_string(std::string_view text);

// --- Messages. ---

// "invalid type: {found}, expected {expected}".
std::string invalid_type_message(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}".
std::string invalid_value_message(std::string_view found, std::string_view expected);
// "invalid length {n}, expected {expected}".
std::string invalid_length_message(std::size_t n, std::string_view expected);
// "struct {name} with {k} elements" ("element" when k is 1).
std::string struct_with_elements(std::string_view name, std::size_t k);
// "missing field `{key}`".
std::string missing_field_message(std::string_view key);
// "duplicate field `{key}`".
std::string duplicate_field_message(std::string_view key);
// "unknown variant `{name}`, expected one of `A`, `B`" ("expected `A`" for one
// variant, "there are no variants" for none).
std::string unknown_variant_message(std::string_view name,
                                    std::span<const std::string_view> variants);

}  // namespace vorn::json
