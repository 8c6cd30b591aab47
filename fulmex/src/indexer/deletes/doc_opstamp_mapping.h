// Which documents of a segment a delete may hit: a new segment knows each
// document's opstamp, an older segment's documents all predate any delete
// still to be applied.
#pragma once

#include <cstdint>
#include <span>

#include "fulmex/src/indexer/deletes/delete_operation.h"

namespace fulmex::indexer::deletes {

class DocOpstampMapping {
 public:
  // Every document is older than any delete.
  static DocOpstampMapping all_older() { return DocOpstampMapping({}, false); }
  // `opstamps[d]` is the opstamp of document d. The span must outlive the
  // mapping.
  static DocOpstampMapping by_document(std::span<const Opstamp> opstamps) {
    return DocOpstampMapping(opstamps, true);
  }

  bool is_by_document() const { return by_document_; }
  std::span<const Opstamp> opstamps() const { return opstamps_; }

  // Whether a delete stamped `delete_opstamp` removes document `doc`: a
  // document stamped at or after the delete survives it. Precondition for
  // the by-document form: doc < opstamps().size().
  bool is_deleted(std::uint32_t doc, Opstamp delete_opstamp) const {
    return !by_document_ || opstamps_[doc] < delete_opstamp;
  }

 private:
  DocOpstampMapping(std::span<const Opstamp> opstamps, bool by_document)
      : opstamps_(opstamps), by_document_(by_document) {}

  std::span<const Opstamp> opstamps_;
  bool by_document_;
};

}  // namespace fulmex::indexer::deletes
