/*
 * Turns a segment's metadata into one line of text, with deletes reading None unless a delete meta
 * exists.
 */
#include "fulmex/src/indexer/segment_entry.h"

#include <fmt/format.h>

namespace fulmex::indexer {

std::string segment_meta_debug(const index::SegmentMeta& meta) {
  std::string deletes = "None";
  if (const auto& d = meta.delete_meta()) {
    // Doubled braces are fmt's escape and print as single ones.
    deletes = fmt::format("Some(DeleteMeta {{ num_deleted_docs: {}, opstamp: {} }})",
                          d->num_deleted_docs, d->opstamp);
  }
  return fmt::format("SegmentMeta {{ segment_id: {}, max_doc: {}, deletes: {} }}",
                     meta.id().debug_string(), meta.max_doc(), deletes);
}

}  // namespace fulmex::indexer
