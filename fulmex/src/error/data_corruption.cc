/*
 * Builds the one-line message of a corruption, for example: Data corruption (in file
 * `"meta.json"`): bad footer.
 */
#include "fulmex/src/error/data_corruption.h"

#include "fulmex/src/error/debug_text.h"

namespace fulmex {

std::string DataCorruption::debug_string() const {
  std::string out = "Data corruption";
  if (filepath) {
    out += " (in file `";
    out += path_debug(*filepath);
    out += "`)";
  }
  out += ": ";
  out += comment;
  out += ".";
  return out;
}

}  // namespace fulmex
