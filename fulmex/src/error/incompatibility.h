// Why an index (or one of its files) cannot be read by this engine.
#pragma once

#include <string>

#include "fulmex/src/error/version.h"

namespace fulmex {

// A version mismatch: the engine's own version against the one found in a
// file. It is the only incompatibility the engine reports.
struct Incompatibility {
  Version library_version;
  Version index_version;

  // The engine's own version against `index_version`.
  static Incompatibility version_mismatch(const Version& index_version) {
    return Incompatibility{VERSION, index_version};
  }

  // The text shown to users, naming both index formats and the engine
  // version to go back to; it is also this record's debug form.
  std::string debug_string() const;

  friend bool operator==(const Incompatibility&, const Incompatibility&) = default;
};

}  // namespace fulmex
