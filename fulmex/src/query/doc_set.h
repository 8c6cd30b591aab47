// `DocSet`: an ordered cursor over document ids of one segment, and
// `Scorer`, a doc set that also scores its current document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "fulmex/bitpacker/bit_set.h"
#include "fulmex/src/postings/skip_reader.h"

namespace fulmex::query {

using DocId = uint32_t;
using Score = float;

// The end marker every doc set gives once exhausted (2^31 - 1).
inline constexpr DocId TERMINATED = postings::END_OF_DOCS;

// The size of the id buffers that doc sets fill in one call.
inline constexpr size_t COLLECT_BLOCK_BUFFER_LEN = 64;

// A doc set stands on a document from the moment it is made (its first one,
// or TERMINATED when empty). Single-threaded: one call, one thread.
class DocSet {
 public:
  virtual ~DocSet() = default;

  // Moves to the next document and gives it (TERMINATED at the end).
  virtual DocId advance() = 0;
  // Moves to the first document >= target and gives it. Precondition:
  // target >= doc(). The default advances one document at a time.
  virtual DocId seek(DocId target);
  // Stores the current document and the following ones into `buffer` until
  // it is full or the set ends; gives how many were stored. A full buffer
  // leaves the set on the document after the last one stored.
  virtual size_t fill_buffer(std::span<DocId, COLLECT_BLOCK_BUFFER_LEN> buffer);
  // The current document; TERMINATED once exhausted.
  virtual DocId doc() const = 0;
  // An estimate of the number of documents.
  virtual uint32_t size_hint() const = 0;
  // Documents from the current one to the end that `alive` holds. Exhausts
  // the set.
  virtual uint32_t count(const bitpacker::ReadOnlyBitSet& alive);
  // Documents from the current one to the end. Exhausts the set.
  virtual uint32_t count_including_deleted();
};

class Scorer : public DocSet {
 public:
  // The score of the current document. Precondition: doc() != TERMINATED.
  virtual Score score() = 0;
};

}  // namespace fulmex::query
