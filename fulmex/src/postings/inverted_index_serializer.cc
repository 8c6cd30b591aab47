/*
 * Opens three composite files for a segment and gives each field a section in every one, keyed by
 * its field id. A new field's dictionary builder and norms are placed in one heap object together
 * with the FieldSerializer that points to them. Closing consumes the whole serializer and finishes
 * the files.
 */
#include "fulmex/src/postings/inverted_index_serializer.h"

#include "fulmex/common/panic.h"
#include "fulmex/src/fieldnorm/fieldnorm_code.h"

namespace fulmex::postings {

IndexRecordOption record_option_of(const schema::FieldType& type) {
  if (const auto* text = type.text_options(); text != nullptr && text->indexing) return text->indexing->record;
  if (const auto* json = type.json_object_options(); json != nullptr && json->indexing) {
    return json->indexing->record;
  }
  return IndexRecordOption::kBasic;
}

uint32_t FieldNormReaderLookup::id_to_fieldnorm(uint8_t id) const { return fieldnorm::decode_fieldnorm(id); }

Result<InvertedIndexSerializer> InvertedIndexSerializer::open(const index::Segment& segment) {
  auto open_one = [&](index::SegmentFileKind kind) -> Result<directory::CompositeWrite> {
    auto handle = segment.open_write(kind);
    // The directory's error is turned into a FulmexError, which the macros below pass on to the
    // caller.
    if (!handle.ok()) return FulmexError(std::move(handle).error());
    return directory::CompositeWrite(std::make_unique<directory::WriteHandle>(std::move(handle).value()));
  };
  VORN_ASSIGN_OR_RETURN(directory::CompositeWrite terms, open_one(index::SegmentFileKind::kTermFile));
  VORN_ASSIGN_OR_RETURN(directory::CompositeWrite postings, open_one(index::SegmentFileKind::kIdxFile));
  VORN_ASSIGN_OR_RETURN(directory::CompositeWrite positions, open_one(index::SegmentFileKind::kPosFile));
  return InvertedIndexSerializer(std::move(terms), std::move(postings), std::move(positions), segment.schema());
}

common::IoResult<std::unique_ptr<SegmentFieldSerializer>> InvertedIndexSerializer::new_field(
    schema::Field field, uint64_t total_num_tokens, std::optional<fieldnorm::FieldNormReader> fieldnorms) {
  // Checked first, since the id is used next to look up the schema entry.
  if (field.field_id() >= schema_.num_fields()) common::panic("new_field on a field missing from the schema");
  const IndexRecordOption option = record_option_of(schema_.get_field_entry(field).field_type());
  common::Write& terms = terms_.begin_section(field.field_id());
  common::Write& postings = postings_.begin_section(field.field_id());
  // The positions section is opened for every field, so create is given an output even when the
  // option records no positions.
  common::Write& positions = positions_.begin_section(field.field_id());
  VORN_ASSIGN_OR_RETURN(termdict::TermDictionaryBuilder builder, termdict::TermDictionaryBuilder::create(terms));
  // The FieldSerializer keeps raw pointers to the dictionary and norms stored in this object. On
  // the heap their addresses stay valid when the unique_ptr is moved to the caller, so both must
  // be in place before create runs.
  auto out = std::unique_ptr<SegmentFieldSerializer>(new SegmentFieldSerializer());
  out->dictionary_.emplace(std::move(builder));
  if (fieldnorms) out->fieldnorms_.emplace(std::move(*fieldnorms));
  VORN_ASSIGN_OR_RETURN(FieldSerializer fs,
                        FieldSerializer::create(option, total_num_tokens,
                                                out->fieldnorms_ ? &*out->fieldnorms_ : nullptr, postings,
                                                &positions, *out->dictionary_));
  out->serializer_.emplace(std::move(fs));
  return out;
}

common::IoResult<void> InvertedIndexSerializer::close() && {
  // A failure returns at once, leaving the later files without their close call.
  VORN_RETURN_IF_ERROR(std::move(terms_).close());
  VORN_RETURN_IF_ERROR(std::move(postings_).close());
  return std::move(positions_).close();
}

}  // namespace fulmex::postings
