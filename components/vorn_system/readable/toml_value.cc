/*
 * Converts configuration nodes into sizes and durations, and words the errors for nodes that do
 * not fit. The readers branch on the node's type, hand strings to the `from_str` parsers and
 * return their errors unchanged, and otherwise use `invalid_type` or `invalid_value`. Both of
 * these take the found value's wording from `describe_toml_value`, so its phrasing and masking are
 * decided in one place.
 */
#include "vorn_system/readable/toml_value.h"

#include <cmath>

#include <fmt/format.h>

#include "text/debug_str.h"

namespace vorn::system::readable {

namespace {

// Shortest text that reads back as the same double, always looking like a
// float ("1.0", not "1"), so that the message shows why it is not an integer.
std::string float_text(double v) {
  std::string s = ::fmt::format("{}", v);
  // fmt writes 1.0 as "1", which needs the suffix, while "1.5" and "1e+300" already look like
  // floats. Infinity and NaN are excluded because they would turn into texts such as "inf.0".
  if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe_toml_value(const toml::node& value, bool mask_value) {
  // Masks the value but not the type word around it, so a masked message still tells an integer
  // from a boolean.
  const auto shown = [&](std::string text) { return mask_value ? std::string("***") : text; };
  switch (value.type()) {
    case toml::node_type::string:
      // The switch has already established the type, so `as_string()` and the similar calls below
      // do not return null.
      return "string " + (mask_value ? std::string("\"***\"") : text::debug_quote(value.as_string()->get()));
    case toml::node_type::integer:
      return ::fmt::format("integer `{}`", shown(std::to_string(value.as_integer()->get())));
    case toml::node_type::floating_point:
      return ::fmt::format("floating point `{}`", shown(float_text(value.as_floating_point()->get())));
    case toml::node_type::boolean:
      return ::fmt::format("boolean `{}`", shown(value.as_boolean()->get() ? "true" : "false"));
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
    case toml::node_type::none:
      return "map";
  }
  // Reached only if `type()` holds something outside the listed enumerators; it keeps the function
  // from ending without a return value.
  return "map";
}

base::Error invalid_type(const toml::node& value, std::string_view expected, bool mask_value) {
  return base::Error(base::ErrorKind::kInvalidInput,
                     ::fmt::format("invalid type: {}, expected {}", describe_toml_value(value, mask_value), expected));
}

base::Error invalid_value(const toml::node& value, std::string_view expected, bool mask_value) {
  return base::Error(base::ErrorKind::kInvalidInput,
                     ::fmt::format("invalid value: {}, expected {}", describe_toml_value(value, mask_value), expected));
}

base::Result<ReadableSize> read_toml_size(const toml::node& value) {
  constexpr std::string_view kExpected = "valid size";
  if (const auto* s = value.as_string()) return ReadableSize::from_str(s->get());
  if (const auto* i = value.as_integer()) {
    // Has to come before the cast, which would turn -1 into 2^64 - 1 bytes.
    if (i->get() < 0) return invalid_value(value, kExpected);
    return ReadableSize(static_cast<std::uint64_t>(i->get()));
  }
  return invalid_type(value, kExpected);
}

base::Result<ReadableDuration> read_toml_duration(const toml::node& value) {
  if (const auto* s = value.as_string()) return ReadableDuration::from_str(s->get());
  return invalid_type(value, "valid duration");
}

}  // namespace vorn::system::readable
