/*
 * Builds one segment from the live documents of several, with get_doc_id_mapping() fixing the
 * order. open_with_custom_alive_set() turns the sources into readers, whose index in readers_ is
 * the ordinal used in every address; write() then makes the mapping once and hands it to the steps
 * for norms, postings and fast fields. The stored-document step takes no mapping and walks
 * readers_ in order, so it agrees with the others only while the mapping stacks sources by
 * ascending old id. The steps share one serializer, which write() closes last; a failing step
 * returns at once and the later ones do not run.
 */
#include "fulmex/src/indexer/merger/index_merger.h"

#include <fmt/format.h>

#include "fulmex/columnar/merge/columnar_merge.h"
#include "fulmex/src/fastfield/fast_fields_writer.h"
#include "fulmex/src/fieldnorm/fieldnorms_writer.h"
#include "fulmex/src/indexer/merger/merge_log.h"
#include "fulmex/src/store/store_reader.h"

namespace fulmex::indexer {

namespace cm = columnar::merge;
using segment_writer::SegmentSerializer;

// The test is on the count, not on the highest doc id: 2147483647 documents pass and 2147483648
// fail.
Result<void> check_merged_doc_count(uint64_t num_docs) {
  if (num_docs >= MAX_DOC_LIMIT) {
    return FulmexError::invalid_argument(
        fmt::format("The segment resulting from this merge would have {} docs,which exceeds the limit {}.",
                    num_docs, MAX_DOC_LIMIT));
  }
  return {};
}

Result<IndexMerger> IndexMerger::open_with_custom_alive_set(
    schema::Schema schema, const std::vector<index::Segment>& segments,
    std::vector<std::optional<reader::AliveBitSet>> alive_sets) {
  // Pads a short list with empty entries, so that alive_sets[i] exists for every segment below;
  // merge_segments() depends on this, as it passes an empty list.
  alive_sets.resize(segments.size());
  std::vector<reader::SegmentReader> readers;
  readers.reserve(segments.size());
  // Summed in 64 bits so that several large sources cannot wrap the total before the limit check;
  // past that check the count is below 2^31 and the cast to uint32_t loses nothing.
  uint64_t num_docs = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    // A source with nothing alive takes no ordinal: its reader would only
    // hold files open.
    if (segments[i].meta().num_docs() == 0) continue;
    // The skip above looks at the segment's own meta, not at the extra set: a segment whose extra
    // set leaves nothing alive is still opened and keeps its ordinal.
    VORN_ASSIGN_OR_RETURN(reader::SegmentReader r,
                          reader::SegmentReader::open_with_custom_alive_set(segments[i], std::move(alive_sets[i])));
    num_docs += r.num_docs();
    readers.push_back(std::move(r));
  }
  VORN_RETURN_IF_ERROR(check_merged_doc_count(num_docs));
  return IndexMerger(std::move(schema), std::move(readers), static_cast<uint32_t>(num_docs));
}

// With live ids {0, 2} in source 0 and {0, 1} in source 1 the addresses are (0,0), (0,2), (1,0),
// (1,1), so new id 1 is old id 2 of source 0.
SegmentDocIdMapping IndexMerger::get_doc_id_mapping() const {
  SegmentDocIdMapping mapping;
  mapping.new_doc_id_to_old.reserve(max_doc_);
  mapping.alive_bitsets.reserve(readers_.size());
  for (uint32_t ord = 0; ord < readers_.size(); ++ord) {
    const reader::SegmentReader& r = readers_[ord];
    reader::AliveDocIds alive = r.doc_ids_alive();
    while (std::optional<uint32_t> doc = alive.next()) mapping.new_doc_id_to_old.push_back({ord, *doc});
    // A single source with fewer live documents than ids switches the kind for the whole merge;
    // nothing sets it back.
    if (r.max_doc() != r.num_docs()) mapping.kind = SegmentDocIdMapping::Kind::kStackedWithDeletes;
    mapping.alive_bitsets.push_back(r.alive_set());
  }
  return mapping;
}

Result<void> IndexMerger::write_fieldnorms(SegmentSerializer& serializer, const SegmentDocIdMapping& mapping) const {
  std::optional<fieldnorm::FieldNormsSerializer> out = serializer.extract_fieldnorms_serializer();
  if (!out) return {};
  std::vector<uint8_t> ids;
  ids.reserve(max_doc_);
  std::vector<fieldnorm::FieldNormReader> sources;
  for (schema::Field field : fieldnorm::FieldNormsWriter::fields_with_fieldnorm(schema_)) {
    // Refilled for each field with one norms reader per source, in readers_ order, because
    // segment_ord indexes it below; leaving a source out here would shift all later ones.
    sources.clear();
    for (const reader::SegmentReader& r : readers_) {
      VORN_ASSIGN_OR_RETURN(fieldnorm::FieldNormReader norms, r.get_fieldnorms_reader(field));
      sources.push_back(std::move(norms));
    }
    ids.clear();
    // Ids are copied as they are: decoding and re-encoding would be lossy
    // for nothing.
    for (const DocAddress& addr : mapping.new_doc_id_to_old) {
      ids.push_back(sources[addr.segment_ord].fieldnorm_id(addr.row_id));
    }
    if (auto r = out->serialize_field(field, ids); !r.ok()) return FulmexError(std::move(r).error());
  }
  if (auto r = std::move(*out).close(); !r.ok()) return FulmexError(std::move(r).error());
  return {};
}

namespace {

// A store of this many blocks or fewer is rewritten: stacking it would leave
// the merged store with small blocks that compress badly.
constexpr size_t kMinStackedBlocks = 6;

bool enough_blocks_to_stack(const store::StoreReader& store) {
  // Counts checkpoints and stops at seven at the latest, so a large store is not walked to its
  // end. Five checkpoints give false, six give true.
  store::LayerCursor cursor = store.skip_index().checkpoints();
  size_t n = 0;
  while (n <= kMinStackedBlocks && cursor.next()) ++n;
  return n >= kMinStackedBlocks;
}

}  // namespace

Result<void> IndexMerger::write_storable_fields(SegmentSerializer& serializer) const {
  store::StoreWriter& writer = serializer.store_writer();
  for (const reader::SegmentReader& r : readers_) {
    auto opened = store::StoreReader::open(r.store_file(), 1);
    if (!opened.ok()) return FulmexError(std::move(opened).error());
    store::StoreReader& source = *opened;
    // Stacking copies compressed blocks as they are, so it cannot drop
    // deleted documents.
    if (!r.has_deletes() && source.compressor() == writer.compressor() && enough_blocks_to_stack(source)) {
      if (auto s = writer.stack_store(std::move(source)); !s.ok()) return FulmexError(std::move(s).error());
      continue;
    }
    // Stays unset when the source has no alive set. Otherwise the lambda holds its own copy of the
    // set, so it does not depend on a reference into the reader.
    store::AlivePredicate alive;
    if (const auto& set = r.alive_set()) alive = [set = *set](uint32_t doc) { return set.is_alive(doc); };
    store::RawDocIter docs = source.iter_raw(std::move(alive));
    while (std::optional<Result<ownedbytes::OwnedBytes>> doc = docs.next()) {
      if (!doc->ok()) return std::move(*doc).error();
      if (auto s = writer.store_raw_document((*doc)->as_span()); !s.ok()) return FulmexError(std::move(s).error());
    }
  }
  return {};
}

namespace {

// The column every fast field of `schema` must have in the merged segment,
// even when no source holds a value for it.
std::vector<cm::RequiredColumn> required_columns(const schema::Schema& schema) {
  std::vector<cm::RequiredColumn> out;
  for (const schema::FieldEntry& entry : schema.fields()) {
    // A field that is not fast yields no column type and so demands no column.
    if (auto column = fastfield::fast_field_column_type(entry.field_type())) out.push_back({entry.name(), *column});
  }
  return out;
}

}  // namespace

Result<void> IndexMerger::write_fast_fields(SegmentSerializer& serializer, SegmentDocIdMapping mapping) const {
  const std::vector<cm::RequiredColumn> required = required_columns(schema_);
  std::vector<columnar::reader::ColumnarReader> sources;
  sources.reserve(readers_.size());
  for (const reader::SegmentReader& r : readers_) sources.push_back(r.fast_fields().columnar());

  cm::MergeRowOrder order;
  // Stacking takes the sources row after row and has no way to leave one out, so it fits only when
  // no document is deleted. Otherwise the merge follows the explicit old addresses, together with
  // one optional bitset per source.
  if (mapping.kind == SegmentDocIdMapping::Kind::kStacked) {
    order = cm::stack_merge_order(sources);
  } else {
    columnar::column_index::ShuffleMergeOrder shuffled;
    shuffled.new_row_id_to_old_row_id = std::move(mapping.new_doc_id_to_old);
    shuffled.alive_bitsets.reserve(mapping.alive_bitsets.size());
    for (auto& set : mapping.alive_bitsets) {
      shuffled.alive_bitsets.push_back(set ? std::optional(set->bitset()) : std::nullopt);
    }
    order = std::move(shuffled);
  }
  if (auto r = cm::merge_columnar(sources, required, order, serializer.fast_field_write()); !r.ok()) {
    return FulmexError(std::move(r).error());
  }
  return {};
}

Result<uint32_t> IndexMerger::write(SegmentSerializer serializer) && {
  const SegmentDocIdMapping mapping = get_doc_id_mapping();
  merge_log().debug("write-fieldnorms");
  VORN_RETURN_IF_ERROR(write_fieldnorms(serializer, mapping));
  merge_log().debug("write-postings");
  VORN_RETURN_IF_ERROR(write_postings(serializer, mapping));
  merge_log().debug("write-storagefields");
  {
    DebugTimer timer("write-storable-fields");
    merge_log().debug("write-storable-field");
    VORN_RETURN_IF_ERROR(write_storable_fields(serializer));
  }
  merge_log().debug("write-fastfields");
  {
    DebugTimer timer("write-fast-fields");
    VORN_RETURN_IF_ERROR(write_fast_fields(serializer, std::move(mapping)));
  }
  merge_log().debug("close-serializer");
  VORN_RETURN_IF_ERROR(std::move(serializer).close());
  return max_doc_;
}

Result<uint32_t> merge_segments(const index::Index& index, const std::vector<index::Segment>& sources,
                                const index::Segment& target) {
  VORN_ASSIGN_OR_RETURN(IndexMerger merger, IndexMerger::open_with_custom_alive_set(index.schema(), sources, {}));
  VORN_ASSIGN_OR_RETURN(SegmentSerializer serializer, SegmentSerializer::for_segment(target));
  return std::move(merger).write(std::move(serializer));
}

}  // namespace fulmex::indexer
