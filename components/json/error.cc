/*
 * Words the JSON layer's error messages and converts between a message with its position and the
 * single text that carries both. JsonError::text joins the parts, and JsonError::from splits them
 * by searching for the same words, so the format string in text() and the two constants must
 * change together. The found_ helpers describe a value, and their result serves as the `found`
 * argument of the invalid-type and invalid-value builders.
 */
#include "json/error.h"

#include <charconv>

#include <fmt/format.h>

#include "json/number_format.h"
#include "text/debug_str.h"

namespace vorn::json {

namespace {

constexpr std::string_view kLineWord = " at line ";
constexpr std::string_view kColumnWord = " column ";

bool parse_size(std::string_view text, std::size_t& out) {
  if (text.empty()) return false;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  // Parsing must stop exactly at the end: "12 x" fails although from_chars accepts its 12. A
  // number too large for size_t sets ec and fails as well.
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

}  // namespace

std::string JsonError::text() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::optional<JsonError> JsonError::from(const base::Error& error) {
  std::string_view text = error.root_cause();
  std::size_t at = text.rfind(kLineWord);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view tail = text.substr(at + kLineWord.size());
  std::size_t col = tail.find(kColumnWord);
  if (col == std::string_view::npos) return std::nullopt;
  JsonError out;
  if (!parse_size(tail.substr(0, col), out.line)) return std::nullopt;
  if (!parse_size(tail.substr(col + kColumnWord.size()), out.column)) return std::nullopt;
  out.message = std::string(text.substr(0, at));
  return out;
}

// The overloads take exact 64-bit types; a plain int argument would be ambiguous and needs a cast.
std::string found_integer(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string found_integer(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string found_float(double value) {
  // The plain form keeps ".0" on integral values, so 3.0 is not mistaken for an integer in the
  // message.
  return fmt::format("floating point `{}`", format_plain_f64(value));
}
std::string found_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string found_string(std::string_view text) { return "string " + system::text::debug_quote(text); }

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length_message(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string struct_with_elements(std::string_view name, std::size_t k) {
  return fmt::format("struct {} with {} {}", name, k, k == 1 ? "element" : "elements");
}

std::string missing_field_message(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field_message(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string unknown_variant_message(std::string_view name,
                                    std::span<const std::string_view> variants) {
  // The trailing comma and space lead into each of the three endings below.
  std::string out = fmt::format("unknown variant `{}`, ", name);
  if (variants.empty()) {
    out += "there are no variants";
  } else if (variants.size() == 1) {
    out += fmt::format("expected `{}`", variants[0]);
  } else {
    out += "expected one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) out += ", ";
      out += fmt::format("`{}`", variants[i]);
    }
  }
  return out;
}

}  // namespace vorn::json
