// The managed-file list ".managed.json": the names of every file the engine
// created through its managed directory. Byte layout:
// docs/formats/engine-managed-list.md.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "fulmex/common/io_error.h"
#include "fulmex/src/directory/directory.h"
#include "fulmex/src/error/fulmex_error.h"

namespace fulmex::directory {

// The recorded names, as the bytes of their relative paths. A set, so the
// list has one fixed (sorted) order when written.
using ManagedPaths = std::set<std::string>;

// The managed directory's bookkeeping, shared by its copies behind their
// read-write lock.
struct MetaInformation {
  ManagedPaths managed_paths;
};

namespace managed_directory {

// The file's text: a compact JSON array of the names, then "\n". A name that
// is not valid UTF-8 cannot be written: kInvalidData naming it.
common::IoResult<std::string> managed_paths_text(const ManagedPaths& paths);

// Reads the file's bytes back. Bytes that are not UTF-8 become U+FFFD. The
// text must be one JSON array of strings (white space around it allowed);
// otherwise DataCorruption in ".managed.json" whose comment carries the
// parser's error. Every name must be a plain file name inside the folder
// (path_check.h), since garbage collection deletes what the list names: a
// name that is not is DataCorruption naming it. A name given twice counts
// once.
Result<ManagedPaths> parse_managed_paths(std::string_view bytes);

// Writes `paths` as ".managed.json" with `directory`'s atomic_write (no
// footer, not recorded). Fails with the text's error or the write's.
common::IoResult<void> save_managed_paths(const Directory& directory, const ManagedPaths& paths);

}  // namespace managed_directory
}  // namespace fulmex::directory
