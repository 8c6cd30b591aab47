// A half-open byte range [start, end), offsets from the start of whatever it
// is applied to.
#pragma once

#include <cstdint>

namespace fulmex::ownedbytes {

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

}  // namespace fulmex::ownedbytes
