// `FieldNormsWriter`: collects, while a segment is built, the fieldnorm id
// of every document for each field with norms.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "fulmex/common/io_error.h"
#include "fulmex/src/fieldnorm/fieldnorms_serializer.h"
#include "fulmex/src/schema/field.h"
#include "fulmex/src/schema/schema.h"

namespace fulmex::fieldnorm {

// Belongs to one segment writer; not thread-safe.
class FieldNormsWriter {
 public:
  // The fields that get norms, ascending: indexed text with norms enabled,
  // indexed numbers, booleans, dates, bytes and IP addresses with the norms
  // flag; never facets or JSON objects.
  static std::vector<schema::Field> fields_with_fieldnorm(const schema::Schema& schema);
  // A writer with an empty buffer (room for 1,000 documents) per field with
  // norms.
  static FieldNormsWriter for_schema(const schema::Schema& schema);

  // Records the token count of `field` in document `doc`; documents skipped
  // since the last one recorded get id 0. A field without norms, or not in
  // the schema, is ignored. Precondition: documents ascend and each
  // (document, field) comes at most once; otherwise the process stops with
  // "Cannot register a given fieldnorm twice".
  void record(uint32_t doc, schema::Field field, uint32_t count);
  // Brings every buffer to exactly `max_doc` ids, appending 0s.
  void pad_to_max_doc(uint32_t max_doc);
  // The capacity of the buffers, in bytes.
  size_t mem_usage() const;
  // The ids of `field` so far; null for a field without norms. Valid until
  // the next record or pad.
  const std::vector<uint8_t>* fieldnorm_ids(schema::Field field) const;

  // Writes one section per field with norms, in field order, then closes
  // the file. The first error is returned; later fields are not written.
  common::IoResult<void> serialize(FieldNormsSerializer serializer) const;

 private:
  std::vector<std::optional<std::vector<uint8_t>>> buffers_;  // by field id
};

}  // namespace fulmex::fieldnorm
