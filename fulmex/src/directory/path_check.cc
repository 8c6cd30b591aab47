/*
 * Compares the path's raw text with each refused form in turn and reports the first match as an
 * error, without touching the file system.
 */
#include "fulmex/src/directory/path_check.h"

#include <fmt/format.h>

#include "fulmex/src/error/debug_text.h"

namespace fulmex::directory {

common::IoResult<void> check_file_name(const std::filesystem::path& path) {
  const std::string& name = path.native();
  const char* why = nullptr;
  if (name.empty()) {
    why = "is empty";
  } else if (name == "." || name == "..") {
    why = "names a folder";
  } else if (name.find('/') != std::string::npos) {
    // Also catches "../a" and "/a", which the comparison with "." and ".." lets through.
    why = "has more than one component";
  } else if (name.find('\0') != std::string::npos) {
    why = "contains a NUL byte";
  }
  if (why == nullptr) return {};
  return common::IoError(
      common::IoError::Kind::kInvalidInput,
      fmt::format("Path {} {}: only a plain file name inside the directory is accepted.",
                  path_debug(path), why));
}

}  // namespace fulmex::directory
