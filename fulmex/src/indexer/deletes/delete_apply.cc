/*
 * Turns queued delete operations into alive sets, in which a set bit means that the document is
 * still there. compute_deleted_bitset is the shared loop: it walks the cursor up to the target
 * stamp, asks each operation for its matching documents and clears them. apply_deletes runs it for
 * a segment just built, comparing stamps by document, and hands back a set in memory.
 * advance_deletes runs it with all documents counted as older, merges in the deletes already on
 * disk, and writes a file before it records the new metadata.
 */
#include "fulmex/src/indexer/deletes/delete_apply.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "fulmex/src/indexer/deletes/delete_file.h"

namespace fulmex::indexer::deletes {
namespace {

FulmexError doc_out_of_range(std::uint32_t doc, std::uint32_t limit) {
  return FulmexError(DataCorruption::comment_only(
      "a delete matched document " + std::to_string(doc) + " of a segment of " +
      std::to_string(limit) + " documents"));
}

// Clears in `alive` every document that `on_disk` marks deleted, over the
// documents both sets cover.
void intersect_with(bitpacker::BitSet& alive, const bitpacker::ReadOnlyBitSet& on_disk) {
  const std::uint32_t common = std::min(alive.max_value(), on_disk.max_value());
  const std::size_t words = (std::size_t{common} + 63) / 64;
  for (std::size_t i = 0; i < words; ++i) {
    const std::uint64_t first = std::uint64_t{i} * 64;
    const std::uint64_t room = common - first;
    // Limits the last word to real documents: with 70 in common, word 1 has room 6 and the mask is
    // 63. A full word is handled apart because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t valid = room >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << room) - 1;
    // Most words of a segment have no deleted document: skip them whole.
    std::uint64_t deleted = ~on_disk.word(i) & valid;
    while (deleted != 0) {
      alive.remove(static_cast<std::uint32_t>(first + std::countr_zero(deleted)));
      // Drops the lowest set bit, so the loop runs once per deleted document.
      deleted &= deleted - 1;
    }
  }
}

}  // namespace

Result<bool> compute_deleted_bitset(bitpacker::BitSet& alive, const DeleteReader& reader,
                                    DeleteCursor& cursor, const DocOpstampMapping& mapping,
                                    Opstamp target) {
  bool changed = false;
  while (const DeleteOperation* op = cursor.current()) {
    if (op->opstamp > target) break;
    // The callback returns void, so it parks the error here and ignores further documents; the
    // error is returned once the weight has finished.
    std::optional<FulmexError> bad_doc;
    const Opstamp stamp = op->opstamp;
    VORN_RETURN_IF_ERROR(op->target->for_each_no_score(
        reader, [&](std::span<const std::uint32_t> docs) {
          for (const std::uint32_t doc : docs) {
            if (bad_doc) return;
            if (doc >= alive.max_value() ||
                (mapping.is_by_document() && doc >= mapping.opstamps().size())) {
              bad_doc = doc_out_of_range(doc, alive.max_value());
              return;
            }
            if (!mapping.is_deleted(doc, stamp)) continue;
            alive.remove(doc);
            changed = true;
          }
        }));
    if (bad_doc) return std::move(*bad_doc);
    cursor.advance();
  }
  return changed;
}

Result<std::optional<bitpacker::BitSet>> apply_deletes(const index::Segment& segment,
                                                       DeleteCursor& cursor,
                                                       std::span<const Opstamp> doc_opstamps,
                                                       const OpenDeleteReader& open_reader) {
  if (cursor.current() == nullptr) return std::optional<bitpacker::BitSet>();
  // A delete stamped after the newest document concerns the whole segment and is left to
  // advance_deletes, which needs no stamps per document: with documents at 10, 11 and 13, a delete
  // at 14 stays queued.
  const Opstamp target =
      doc_opstamps.empty() ? 0 : *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  VORN_ASSIGN_OR_RETURN(std::unique_ptr<DeleteReader> reader, open_reader(segment));
  auto alive = bitpacker::BitSet::with_max_value_and_full(reader->max_doc());
  VORN_ASSIGN_OR_RETURN(bool changed,
                        compute_deleted_bitset(alive, *reader, cursor,
                                               DocOpstampMapping::by_document(doc_opstamps), target));
  if (!changed) return std::optional<bitpacker::BitSet>();
  return std::optional<bitpacker::BitSet>(std::move(alive));
}

Result<void> advance_deletes(const index::Segment& segment, SegmentDeleteState entry, Opstamp target,
                             const OpenDeleteReader& open_reader) {
  if (entry.meta.delete_opstamp() == target) return {};
  // An in-memory set can hold deletes that the metadata does not count yet, so its presence calls
  // for the full pass even when the queue is empty.
  if (!entry.alive_bitset && entry.cursor.current() == nullptr) return {};

  VORN_ASSIGN_OR_RETURN(std::unique_ptr<DeleteReader> reader, open_reader(segment));
  const std::uint32_t max_doc = reader->max_doc();
  bitpacker::BitSet alive = entry.alive_bitset ? *entry.alive_bitset
                                               : bitpacker::BitSet::with_max_value_and_full(max_doc);
  if (alive.max_value() != max_doc) {
    return FulmexError(DataCorruption::comment_only(
        "the in-memory alive set of segment " + segment.id().hex_string() + " covers " +
        std::to_string(alive.max_value()) + " documents, the segment holds " +
        std::to_string(max_doc)));
  }
  const std::uint32_t before = entry.meta.num_deleted_docs();

  VORN_RETURN_IF_ERROR(
      compute_deleted_bitset(alive, *reader, entry.cursor, DocOpstampMapping::all_older(), target));
  // The metadata names a single delete file, so the new one must repeat the deletes of the one it
  // replaces.
  if (const bitpacker::ReadOnlyBitSet* on_disk = reader->alive_bitset()) intersect_with(alive, *on_disk);

  const std::uint32_t deleted = max_doc - alive.len();
  if (deleted <= before) {
    // The delete opstamp stays: the next call redoes this work, cheaply.
    entry.meta = segment.meta();
    return {};
  }
  index::SegmentMeta new_meta = segment.meta().with_delete_meta(deleted, target);
  // The file name takes its opstamp from the new metadata, hence the segment copy. Writing comes
  // before the entry is updated, so that a failed write leaves the entry on its old record.
  VORN_RETURN_IF_ERROR(write_delete_file(segment.with_meta(new_meta), alive));
  entry.meta = std::move(new_meta);
  return {};
}

}  // namespace fulmex::indexer::deletes
