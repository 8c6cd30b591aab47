// What queries read of a segment and of a searcher. The engine's segment
// reader and searcher implement these; tests use in-memory ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "fulmex/bitpacker/bit_set.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/fieldnorm/fieldnorm_reader.h"
#include "fulmex/src/query/bm25.h"
#include "fulmex/src/query/inverted_index.h"
#include "fulmex/src/schema/field.h"
#include "fulmex/src/schema/schema.h"

namespace fulmex::query {

// One open segment. Shared between threads; every call is read-only.
class SegmentSource {
 public:
  virtual ~SegmentSource() = default;
  // Documents of the segment, deleted ones included.
  virtual uint32_t max_doc() const = 0;
  // The alive documents, or null when the segment has no deletes. Valid
  // while the segment lives.
  virtual const bitpacker::ReadOnlyBitSet* alive_bitset() const = 0;
  // The field's inverted index (an empty one for a field without postings
  // in this segment), or the segment's error.
  virtual Result<std::shared_ptr<const InvertedIndex>> inverted_index(schema::Field field) const = 0;
  // The field's norms, none when the segment stores none for it, or the
  // read error.
  virtual Result<std::optional<fieldnorm::FieldNormReader>> fieldnorm_reader(schema::Field field) const = 0;
};

// A fixed view of an index's segments, with its corpus statistics.
class SearcherSource : public Bm25StatisticsProvider {
 public:
  virtual const schema::Schema& schema() const = 0;
  virtual size_t num_segments() const = 0;
  // Precondition: ordinal < num_segments(). Valid while the searcher lives.
  virtual const SegmentSource& segment_reader(size_t ordinal) const = 0;
};

// A document of a searcher: the segment's ordinal and the id inside it.
struct DocAddress {
  uint32_t segment_ord = 0;
  uint32_t doc_id = 0;
};

}  // namespace fulmex::query
