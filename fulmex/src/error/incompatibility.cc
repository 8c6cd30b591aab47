/*
 * Builds the mismatch text, repeating the index's format number and offering its major and minor
 * version, with the patch left open as "x".
 */
#include "fulmex/src/error/incompatibility.h"

#include <fmt/format.h>

namespace fulmex {

std::string Incompatibility::debug_string() const {
  return fmt::format(
      "Library version: {}, index version: {}. Change fulmex to a version compatible with index "
      "format {} (e.g. {}.{}.x) and rebuild your project.",
      library_version.index_format_version, index_version.index_format_version,
      index_version.index_format_version, index_version.major, index_version.minor);
}

}  // namespace fulmex
