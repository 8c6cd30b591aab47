// What the engine says about a file whose content does not follow its format.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace fulmex {

struct DataCorruption {
  std::optional<std::filesystem::path> filepath;  // the corrupted file, when known
  std::string comment;                            // what is wrong

  // A corruption found in the file `filepath`.
  static DataCorruption in_file(std::filesystem::path filepath, std::string comment) {
    return DataCorruption{std::move(filepath), std::move(comment)};
  }
  // A corruption that no single file can be blamed for.
  static DataCorruption comment_only(std::string comment) {
    return DataCorruption{std::nullopt, std::move(comment)};
  }

  // "Data corruption", then " (in file `<path debug>`)" when the path is
  // known, then ": <comment>.".
  std::string debug_string() const;
};

}  // namespace fulmex
