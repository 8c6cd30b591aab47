// Reading a segment's `.fieldnorm` file: `FieldNormReaders` over the whole
// composite file, `FieldNormReader` over one field's section.
#pragma once

#include <cstdint>
#include <optional>

#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/ownedbytes/owned_bytes.h"
#include "fulmex/src/directory/composite_file.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/schema/field.h"

namespace fulmex::fieldnorm {

// A value type, cheap to copy; safe to read from many threads.
class FieldNormReader {
 public:
  // Reads the section of one field: byte d is document d's id.
  static common::IoResult<FieldNormReader> open(const ownedbytes::FileSlice& section);
  // Every one of `num_docs` documents has id `fieldnorm_id`.
  static FieldNormReader constant(uint32_t num_docs, uint8_t fieldnorm_id);

  uint32_t num_docs() const { return num_docs_; }
  // The id of `doc`; a document past the section (a short, damaged file)
  // reads as 0 rather than outside the bytes.
  uint8_t fieldnorm_id(uint32_t doc) const {
    if (constant_) return *constant_;
    return doc < ids_.len() ? ids_[doc] : 0;
  }
  // The token count `doc`'s id stands for.
  uint32_t fieldnorm(uint32_t doc) const;

 private:
  FieldNormReader() = default;

  ownedbytes::OwnedBytes ids_;
  std::optional<uint8_t> constant_;
  uint32_t num_docs_ = 0;
};

class FieldNormReaders {
 public:
  // Opens the section table of the file's body; its errors as
  // CompositeFile::open gives them.
  static Result<FieldNormReaders> open(const ownedbytes::FileSlice& file);

  // The reader of `field`, nothing when the file has no section for it, or
  // the read error of the section.
  common::IoResult<std::optional<FieldNormReader>> get_field(schema::Field field) const;

 private:
  explicit FieldNormReaders(directory::CompositeFile file) : file_(std::move(file)) {}
  directory::CompositeFile file_;
};

}  // namespace fulmex::fieldnorm
