// `InvertedIndexSerializer`: the ".term", ".idx" and ".pos" files of one new
// segment, one section per field in each, written field by field.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "fulmex/common/io_error.h"
#include "fulmex/src/directory/composite_write.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/fieldnorm/fieldnorm_reader.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/postings/field_serializer.h"
#include "fulmex/src/schema/field.h"
#include "fulmex/src/schema/field_type.h"
#include "fulmex/src/schema/schema.h"
#include "fulmex/src/termdict/term_dictionary.h"

namespace fulmex::postings {

// The record option of a field: a text or JSON field's indexing option
// (Basic without one), Basic for every other kind.
IndexRecordOption record_option_of(const schema::FieldType& type);

// A segment field-norm reader seen as a FieldNormLookup.
class FieldNormReaderLookup final : public FieldNormLookup {
 public:
  explicit FieldNormReaderLookup(fieldnorm::FieldNormReader reader) : reader_(std::move(reader)) {}
  uint32_t num_docs() const override { return reader_.num_docs(); }
  uint8_t fieldnorm_id(uint32_t doc) const override { return reader_.fieldnorm_id(doc); }
  uint32_t id_to_fieldnorm(uint8_t id) const override;

 private:
  fieldnorm::FieldNormReader reader_;
};

// The term dictionary builder of a field's ".term" section as the sink of a
// FieldSerializer.
class TermDictionaryBuilderSink final : public TermDictionarySink {
 public:
  explicit TermDictionaryBuilderSink(termdict::TermDictionaryBuilder builder) : builder_(std::move(builder)) {}
  common::IoResult<void> insert_key(std::span<const uint8_t> term) override { return builder_.insert_key(term); }
  common::IoResult<void> insert_value(const TermInfo& info) override { return builder_.insert_value(info); }
  common::IoResult<void> finish() override { return builder_.finish(); }

 private:
  termdict::TermDictionaryBuilder builder_;
};

// The serializer of one field, with what it borrows. Lives until its close;
// at most one per InvertedIndexSerializer at a time.
class SegmentFieldSerializer {
 public:
  FieldSerializer& serializer() { return *serializer_; }

 private:
  friend class InvertedIndexSerializer;
  SegmentFieldSerializer() = default;
  std::optional<FieldNormReaderLookup> fieldnorms_;
  std::optional<TermDictionaryBuilderSink> dictionary_;
  std::optional<FieldSerializer> serializer_;
};

class InvertedIndexSerializer {
 public:
  // Opens the segment's ".term", ".idx" and ".pos" files, in this order;
  // the first failure is returned (files already opened are dropped).
  static Result<InvertedIndexSerializer> open(const index::Segment& segment);

  InvertedIndexSerializer(InvertedIndexSerializer&&) = default;

  // Opens the sections of `field` (which must be in the schema and not yet
  // opened: otherwise the process stops) in all three files, writes the
  // token-count header and starts the field's dictionary. The returned
  // serializer borrows this one and must be closed before the next field.
  common::IoResult<std::unique_ptr<SegmentFieldSerializer>> new_field(
      schema::Field field, uint64_t total_num_tokens, std::optional<fieldnorm::FieldNormReader> fieldnorms);

  // Closes the terms, postings and positions files in this order; the first
  // failure is returned.
  common::IoResult<void> close() &&;

 private:
  InvertedIndexSerializer(directory::CompositeWrite terms, directory::CompositeWrite postings,
                          directory::CompositeWrite positions, schema::Schema schema)
      : terms_(std::move(terms)),
        postings_(std::move(postings)),
        positions_(std::move(positions)),
        schema_(std::move(schema)) {}

  directory::CompositeWrite terms_;
  directory::CompositeWrite postings_;
  directory::CompositeWrite positions_;
  schema::Schema schema_;
};

}  // namespace fulmex::postings
