// `FileAddr`: where a section lies in a composite file, by schema field and
// the section's index within that field.
#pragma once

#include <compare>
#include <cstdint>

namespace fulmex::directory {

struct FileAddr {
  uint32_t field = 0;
  // Every writer of this system uses 0; the slot exists for formats that
  // keep several sections per field.
  uint64_t idx = 0;

  friend auto operator<=>(const FileAddr&, const FileAddr&) = default;
};

}  // namespace fulmex::directory
