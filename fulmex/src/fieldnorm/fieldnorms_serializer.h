// `FieldNormsSerializer`: writes the `.fieldnorm` file, a composite file
// with one section (field, 0) of one byte per document for each field with
// norms. Byte layout: docs/formats/engine-fieldnorm.md.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"
#include "fulmex/src/directory/composite_write.h"
#include "fulmex/src/schema/field.h"

namespace fulmex::fieldnorm {

// Owns the file's writer. Move-only; one user at a time.
class FieldNormsSerializer {
 public:
  // `output` (not null): the `.fieldnorm` file's writer.
  explicit FieldNormsSerializer(std::unique_ptr<common::TerminatingWrite> output)
      : composite_(std::move(output)) {}

  // Writes the section (field, 0) at the current end: the ids of documents
  // 0, 1, ... Each field at most once (a second time stops the process).
  common::IoResult<void> serialize_field(schema::Field field, std::span<const uint8_t> fieldnorm_ids);
  // Writes the section table and terminates the file.
  common::IoResult<void> close() && { return std::move(composite_).close(); }

 private:
  directory::CompositeWrite composite_;
};

}  // namespace fulmex::fieldnorm
