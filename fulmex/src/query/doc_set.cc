/*
 * Default walks built only on doc() and advance(), so a subclass overrides them for speed, not for
 * correctness.
 */
#include "fulmex/src/query/doc_set.h"

namespace fulmex::query {

DocId DocSet::seek(DocId target) {
  DocId d = doc();
  while (d < target) d = advance();
  return d;
}

size_t DocSet::fill_buffer(std::span<DocId, COLLECT_BLOCK_BUFFER_LEN> buffer) {
  if (doc() == TERMINATED) return 0;
  for (size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] = doc();
    // Tested after the store: with 3 documents left, TERMINATED comes up at i = 2 and the result
    // is 3.
    if (advance() == TERMINATED) return i + 1;
  }
  return buffer.size();
}

uint32_t DocSet::count(const bitpacker::ReadOnlyBitSet& alive) {
  uint32_t n = 0;
  for (DocId d = doc(); d != TERMINATED; d = advance()) {
    if (alive.contains(d)) ++n;
  }
  return n;
}

uint32_t DocSet::count_including_deleted() {
  uint32_t n = 0;
  for (DocId d = doc(); d != TERMINATED; d = advance()) ++n;
  return n;
}

}  // namespace fulmex::query
