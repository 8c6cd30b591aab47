#include "fulmex/src/error/debug_text.h"

#include <optional>

#include <fmt/format.h>

#include "json/error.h"
#include "text/debug_str.h"
#include "text/utf8.h"

namespace fulmex {

namespace {

std::string native_bytes(const std::filesystem::path& path) { return path.native(); }

}  // namespace

std::string lossy_utf8(std::string_view bytes) { return vorn::system::text::lossy_utf8(bytes); }

std::string debug_quoted(std::string_view text) {
  // One quoting rule for the whole system, so engine texts and the node's
  // own error texts show the same input the same way.
  return vorn::system::text::debug_quote(text);
}

std::string path_plain(const std::filesystem::path& path) { return lossy_utf8(native_bytes(path)); }

std::string path_debug(const std::filesystem::path& path) { return debug_quoted(native_bytes(path)); }

std::string json_error_debug(const vorn::base::Error& error) {
  if (std::optional<vorn::json::JsonError> parts = vorn::json::JsonError::from(error)) {
    return fmt::format("Error({}, line: {}, column: {})", debug_quoted(parts->message),
                       parts->line, parts->column);
  }
  return fmt::format("Error({})", debug_quoted(error.to_string()));
}

}  // namespace fulmex
