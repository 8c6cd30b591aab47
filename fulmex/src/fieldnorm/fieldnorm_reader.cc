/*
 * Opens a segment's fieldnorms for lookup by document. FieldNormReaders parses the section table
 * once; get_field then finds a field's section and has FieldNormReader::open read its bytes.
 * Lookups index those bytes and decode the id through the fieldnorm table.
 */
#include "fulmex/src/fieldnorm/fieldnorm_reader.h"

#include <limits>

#include <fmt/format.h>

#include "fulmex/src/fieldnorm/fieldnorm_code.h"

namespace fulmex::fieldnorm {

common::IoResult<FieldNormReader> FieldNormReader::open(const ownedbytes::FileSlice& section) {
  // One byte per document makes the length the document count. The check must precede the cast
  // below, which would turn 4294967296 into 0.
  if (section.len() > std::numeric_limits<uint32_t>::max()) {
    return common::IoError(common::IoError::Kind::kInvalidData,
                           fmt::format("fieldnorm section of {} bytes holds more documents than "
                                       "a segment can",
                                       section.len()));
  }
  VORN_ASSIGN_OR_RETURN(ownedbytes::OwnedBytes ids, section.read_bytes());
  FieldNormReader reader;
  reader.num_docs_ = static_cast<uint32_t>(ids.len());
  reader.ids_ = std::move(ids);
  return reader;
}

// Leaves ids_ empty; fieldnorm_id() tests constant_ first and then ignores the document number.
FieldNormReader FieldNormReader::constant(uint32_t num_docs, uint8_t fieldnorm_id) {
  FieldNormReader reader;
  reader.num_docs_ = num_docs;
  reader.constant_ = fieldnorm_id;
  return reader;
}

uint32_t FieldNormReader::fieldnorm(uint32_t doc) const { return decode_fieldnorm(fieldnorm_id(doc)); }

Result<FieldNormReaders> FieldNormReaders::open(const ownedbytes::FileSlice& file) {
  VORN_ASSIGN_OR_RETURN(directory::CompositeFile composite, directory::CompositeFile::open(file));
  return FieldNormReaders(std::move(composite));
}

common::IoResult<std::optional<FieldNormReader>> FieldNormReaders::get_field(schema::Field field) const {
  std::optional<ownedbytes::FileSlice> section = file_.open_read(field.field_id());
  // A missing section is a success holding nothing, distinct from a failed read.
  if (!section) return std::optional<FieldNormReader>();
  VORN_ASSIGN_OR_RETURN(FieldNormReader reader, FieldNormReader::open(*section));
  return std::optional<FieldNormReader>(std::move(reader));
}

}  // namespace fulmex::fieldnorm
