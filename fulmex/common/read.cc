/*
 * Reads until a buffer is full or the input ends, and serves reads from memory.
 */
#include "fulmex/common/read.h"

#include <algorithm>
#include <cstring>

namespace fulmex::common {

IoResult<void> Read::read_exact(std::span<uint8_t> buf) {
  while (!buf.empty()) {
    IoResult<size_t> n = read(buf);
    if (!n.ok()) {
      if (n.error().kind() == IoError::Kind::kInterrupted) continue;
      return std::move(n).error();
    }
    if (*n == 0) return IoError(IoError::Kind::kUnexpectedEof, "failed to fill whole buffer");
    buf = buf.subspan(std::min(*n, buf.size()));
  }
  return {};
}

IoResult<size_t> SliceReader::read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), rest_.size());
  // An empty span may hold a null pointer, which memcpy must not get even for 0 bytes.
  if (n != 0) std::memcpy(buf.data(), rest_.data(), n);
  rest_ = rest_.subspan(n);
  return n;
}

}  // namespace fulmex::common
