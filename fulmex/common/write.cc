#include "fulmex/common/write.h"

namespace fulmex::common {

IoResult<void> Write::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    IoResult<size_t> n = write(bytes);
    if (!n.ok()) {
      if (n.error().kind() == IoError::Kind::kInterrupted) continue;
      return std::move(n).error();
    }
    if (*n == 0) return IoError(IoError::Kind::kWriteZero, "failed to write whole buffer");
    // A writer that claims more than it was offered is broken; never step
    // past the end of `bytes` on its word.
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return {};
}

IoResult<void> terminate(std::unique_ptr<TerminatingWrite> writer) {
  return writer->terminate_ref();
}

IoResult<size_t> VecWriter::write(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

IoResult<void> VecWriter::write_all(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

}  // namespace fulmex::common
