/*
 * Keeps one growable byte buffer per field with norms, found directly by field id, where a byte's
 * position is its document id. Token counts are encoded as they are recorded, and gaps are filled
 * with 0. Call pad_to_max_doc before serialize, which writes each buffer at its current length and
 * does not pad.
 */
#include "fulmex/src/fieldnorm/fieldnorms_writer.h"

#include "fulmex/common/panic.h"
#include "fulmex/src/fieldnorm/fieldnorm_code.h"

namespace fulmex::fieldnorm {

std::vector<schema::Field> FieldNormsWriter::fields_with_fieldnorm(const schema::Schema& schema) {
  std::vector<schema::Field> fields;
  schema.for_each_field([&](schema::Field field, const schema::FieldEntry& entry) {
    if (entry.has_fieldnorms()) fields.push_back(field);
  });
  return fields;
}

FieldNormsWriter FieldNormsWriter::for_schema(const schema::Schema& schema) {
  FieldNormsWriter writer;
  writer.buffers_.resize(schema.num_fields());
  for (schema::Field field : fields_with_fieldnorm(schema)) {
    // An engaged but empty buffer marks a field with norms; the other slots stay nullopt, which is
    // how later calls tell them apart.
    auto& buffer = writer.buffers_[field.field_id()].emplace();
    buffer.reserve(1000);
  }
  return writer;
}

void FieldNormsWriter::record(uint32_t doc, schema::Field field, uint32_t count) {
  if (field.field_id() >= buffers_.size() || !buffers_[field.field_id()]) return;
  std::vector<uint8_t>& buffer = *buffers_[field.field_id()];
  // With 3 bytes held and doc 5, documents 3 and 4 get 0 and the push makes the size 6; recording
  // doc 5 again then finds 6 > 5 and panics.
  if (buffer.size() < doc) buffer.resize(doc, 0);
  if (buffer.size() > doc) common::panic("Cannot register a given fieldnorm twice");
  buffer.push_back(encode_fieldnorm(count));
}

void FieldNormsWriter::pad_to_max_doc(uint32_t max_doc) {
  for (auto& buffer : buffers_) {
    // resize also drops ids at or beyond max_doc.
    if (buffer) buffer->resize(max_doc, 0);
  }
}

size_t FieldNormsWriter::mem_usage() const {
  size_t total = 0;
  for (const auto& buffer : buffers_) {
    if (buffer) total += buffer->capacity();
  }
  return total;
}

const std::vector<uint8_t>* FieldNormsWriter::fieldnorm_ids(schema::Field field) const {
  if (field.field_id() >= buffers_.size() || !buffers_[field.field_id()]) return nullptr;
  return &*buffers_[field.field_id()];
}

common::IoResult<void> FieldNormsWriter::serialize(FieldNormsSerializer serializer) const {
  for (size_t id = 0; id < buffers_.size(); ++id) {
    if (!buffers_[id]) continue;
    VORN_RETURN_IF_ERROR(
        serializer.serialize_field(schema::Field(static_cast<uint32_t>(id)), *buffers_[id]));
  }
  return std::move(serializer).close();
}

}  // namespace fulmex::fieldnorm
