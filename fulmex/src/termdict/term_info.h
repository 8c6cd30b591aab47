// What the inverted index keeps per term of a field in a segment.
#pragma once

#include <cstdint>

#include "fulmex/ownedbytes/byte_range.h"

namespace fulmex::termdict {

// Rank of a term in its field's dictionary, 0 for the smallest.
using TermOrdinal = uint64_t;

struct TermInfo {
  // Documents holding the term.
  uint32_t doc_freq = 0;
  // [start, end) of the term's postings inside the field's postings data.
  ownedbytes::ByteRange postings_range;
  // [start, end) of its positions; empty when the field keeps none.
  ownedbytes::ByteRange positions_range;

  friend bool operator==(const TermInfo&, const TermInfo&) = default;
};

}  // namespace fulmex::termdict
