/*
 * Passes calls to the wrapped writer and counts bytes only after it reports success.
 */
#include "fulmex/common/counting_writer.h"

namespace fulmex::common {

IoResult<size_t> CountingWriter::write(std::span<const uint8_t> bytes) {
  IoResult<size_t> n = inner_->write(bytes);
  if (n.ok()) count_ += *n;
  return n;
}

IoResult<void> CountingWriter::write_all(std::span<const uint8_t> bytes) {
  IoResult<void> r = inner_->write_all(bytes);
  // A failure partway adds nothing, even if the wrapped writer had already taken part of the
  // bytes.
  if (r.ok()) count_ += bytes.size();
  return r;
}

IoResult<void> CountingWriter::terminate_ref() {
  if (auto* t = dynamic_cast<TerminatingWrite*>(inner_)) return t->terminate_ref();
  return inner_->flush();
}

}  // namespace fulmex::common
