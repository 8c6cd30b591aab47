// What a delete is: an operation stamp and a target that can list the
// documents of a segment holding the deleted term. The segment reader and the
// term weight plug in through the two small interfaces below, so this layer
// does not depend on the read side of the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "fulmex/bitpacker/bit_set.h"
#include "fulmex/src/error/fulmex_error.h"

namespace fulmex::indexer::deletes {

// Operation stamp: one counter numbers every added document, delete and
// commit in call order.
using Opstamp = std::uint64_t;

// What the deletes need of an opened segment reader.
class DeleteReader {
 public:
  virtual ~DeleteReader() = default;
  // The segment's document count.
  virtual std::uint32_t max_doc() const = 0;
  // The alive set read from the segment's delete file, or null when the
  // segment has none. Valid while the reader lives.
  virtual const bitpacker::ReadOnlyBitSet* alive_bitset() const = 0;
};

// Called with ascending buffers of matching document ids (at most 64 each).
// The span is valid only during the call.
using DocIdsCallback = std::function<void(std::span<const std::uint32_t>)>;

// The target of a delete: the weight of a term query with scoring disabled.
class DeleteWeight {
 public:
  virtual ~DeleteWeight() = default;
  // Calls `fn` with the documents of `reader`'s segment that hold the term,
  // ascending, until the postings are exhausted; gives the first error.
  virtual Result<void> for_each_no_score(const DeleteReader& reader,
                                         const DocIdsCallback& fn) const = 0;
};

struct DeleteOperation {
  Opstamp opstamp = 0;
  // Never null in a queued operation.
  std::unique_ptr<const DeleteWeight> target;
};

}  // namespace fulmex::indexer::deletes
