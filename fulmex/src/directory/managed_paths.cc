/*
 * Converts the set of managed file names to JSON text and back, and stores that text through a
 * directory's atomic write. Saving builds the complete text before it touches the directory.
 * Loading first settles the JSON shape in read_string_array and only then judges the names, so
 * shape errors and name errors give different messages. Nothing is kept between calls; the caller
 * owns the set.
 */
#include "fulmex/src/directory/managed_paths.h"

#include <fmt/format.h>

#include "fulmex/src/directory/path_check.h"
#include "fulmex/src/error/debug_text.h"
#include "json/error.h"
#include "json/reader.h"
#include "json/writer.h"
#include "text/utf8.h"

namespace fulmex::directory::managed_directory {

namespace {

// Stops at the first error and drops the names read so far. The closing finish() is what rejects
// text that goes on after the array.
vorn::base::Result<std::vector<std::string>> read_string_array(std::string_view text) {
  vorn::json::Reader reader(text);
  std::vector<std::string> names;
  VORN_RETURN_IF_ERROR(reader.begin_array());
  while (true) {
    VORN_ASSIGN_OR_RETURN(bool more, reader.next_element());
    if (!more) break;
    VORN_ASSIGN_OR_RETURN(std::string name, reader.read_string());
    names.push_back(std::move(name));
  }
  VORN_RETURN_IF_ERROR(reader.finish());
  return names;
}

}  // namespace

common::IoResult<std::string> managed_paths_text(const ManagedPaths& paths) {
  vorn::json::Writer writer;
  writer.begin_array();
  for (const std::string& path : paths) {
    if (!vorn::system::text::is_valid_utf8(path)) {
      return common::IoError(common::IoError::Kind::kInvalidData,
                             fmt::format("Path {} is not valid UTF-8 and cannot be recorded",
                                         path_debug(path)));
    }
    writer.string(path);
  }
  writer.end_array();
  std::string text = std::move(writer).take();
  text.push_back('\n');
  return text;
}

Result<ManagedPaths> parse_managed_paths(std::string_view bytes) {
  const std::string text = lossy_utf8(bytes);
  vorn::base::Result<std::vector<std::string>> names = read_string_array(text);
  if (!names.ok()) {
    return FulmexError(DataCorruption::in_file(
        MANAGED_FILEPATH, fmt::format("Managed file cannot be deserialized: {}. ",
                                      json_error_debug(names.error()))));
  }
  ManagedPaths paths;
  for (std::string& name : *names) {
    // One bad name fails the whole load, so a caller gets a fully checked set or none. The check
    // comes before the move below because the message still needs the name.
    if (!check_file_name(name).ok()) {
      return FulmexError(DataCorruption::in_file(
          MANAGED_FILEPATH,
          fmt::format("Managed file lists {}, which is not a plain file name inside the "
                      "directory. ",
                      debug_quoted(name))));
    }
    paths.insert(std::move(name));
  }
  return paths;
}

common::IoResult<void> save_managed_paths(const Directory& directory, const ManagedPaths& paths) {
  // A name that cannot be encoded returns here, before the write, so the stored list stays as it
  // was.
  VORN_ASSIGN_OR_RETURN(std::string text, managed_paths_text(paths));
  return directory.atomic_write(
      MANAGED_FILEPATH, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace fulmex::directory::managed_directory
