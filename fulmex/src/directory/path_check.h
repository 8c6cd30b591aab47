// The one shape of path a directory accepts: a single file name inside its
// root. Paths may come from files the index itself reads back (the managed
// file list), so a corrupt or crafted name must never reach outside the
// folder through "..", an absolute path or a separator.
#pragma once

#include <filesystem>

#include "fulmex/common/io_error.h"

namespace fulmex::directory {

// Succeeds when `path` is one non-empty component: no "/", not "." or "..",
// no NUL byte. Otherwise a kInvalidInput error naming the path.
common::IoResult<void> check_file_name(const std::filesystem::path& path);

}  // namespace fulmex::directory
