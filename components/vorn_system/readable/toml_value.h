// Reading sizes and durations from configuration values, and the words in
// which configuration errors describe a value of the wrong kind.
//
// Errors returned here carry only the message; the configuration loader adds
// the position of the value.
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "base/error.h"
#include "base/result.h"
#include "vorn_system/readable/readable_duration.h"
#include "vorn_system/readable/readable_size.h"

namespace vorn::system::readable {

// What was found, as configuration errors name it: `string "…"` (debug-quoted),
// "integer `5`", "floating point `1.5`", "boolean `true`", "sequence" for an
// array, and "map" for a table or any date or time. With `mask_value` the
// value itself is written as *** (for credentials).
std::string describe_toml_value(const toml::node& value, bool mask_value = false);

// "invalid type: {found}, expected {expected}" (kind kInvalidInput).
base::Error invalid_type(const toml::node& value, std::string_view expected, bool mask_value = false);

// "invalid value: {found}, expected {expected}" (kind kInvalidInput).
base::Error invalid_value(const toml::node& value, std::string_view expected, bool mask_value = false);

// A size: a string in the readable form, or an integer of 0 or more (bytes).
// A negative integer is an invalid value, anything else an invalid type,
// both "expected valid size"; a string that does not parse fails with the
// message of `ReadableSize::from_str`.
base::Result<ReadableSize> read_toml_size(const toml::node& value);

// A duration: a string in the readable form only; every other kind
// (integers too) is an invalid type, "expected valid duration".
base::Result<ReadableDuration> read_toml_duration(const toml::node& value);

}  // namespace vorn::system::readable
