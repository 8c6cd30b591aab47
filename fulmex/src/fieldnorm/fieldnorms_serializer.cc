/*
 * Opens a section under the field's id, writes the norm bytes unchanged and flushes them, so a
 * failed flush reaches the caller too.
 */
#include "fulmex/src/fieldnorm/fieldnorms_serializer.h"

namespace fulmex::fieldnorm {

common::IoResult<void> FieldNormsSerializer::serialize_field(schema::Field field,
                                                            std::span<const uint8_t> fieldnorm_ids) {
  common::CountingWriter& section = composite_.begin_section(field.field_id());
  VORN_RETURN_IF_ERROR(section.write_all(fieldnorm_ids));
  return section.flush();
}

}  // namespace fulmex::fieldnorm
