// `FastFieldsWriter`: turns the fast values of a segment's documents into the
// columns of one ColumnarWriter, and writes them as the segment's ".fast"
// file when the segment is finalized.
//
// Column of a non-JSON fast field: named like the field. A value inside a
// JSON field goes to the column of its path: the field name, then 0x01 and
// the key of every object on the way down (with expand-dots, a '.' in a key
// also becomes 0x01; the field name is never split). Array levels add no
// segment. A value's column type is its own kind, not the field's declared
// type: a text value on a u64 field makes a Str column beside the U64 one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fulmex/columnar/writer/columnar_writer.h"
#include "fulmex/common/write.h"
#include "fulmex/src/document/compact_doc.h"
#include "fulmex/src/document/value.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/schema/date_time.h"
#include "fulmex/src/schema/json_path_writer.h"
#include "fulmex/src/schema/schema.h"
#include "fulmex/src/tokenizer/text_analyzer.h"
#include "fulmex/src/tokenizer/tokenizer_manager.h"

namespace fulmex::fastfield {

// Object and array levels below a JSON field's top-level object whose values
// are still recorded; deeper values are dropped without an error.
inline constexpr uint32_t kJsonDepthBudget = 20;

// Arrays nested directly (array in array ...) as a field's value deeper than
// this are refused: the values come from outside and the walk recurses.
inline constexpr uint32_t kMaxArrayNesting = 1000;

// The column a fast field of `type` always has in a segment: none when the
// field is not fast, and none for JSON fields, whose columns follow the
// paths and kinds of their values.
std::optional<columnar::writer::ColumnType> fast_field_column_type(const schema::FieldType& type);

// Belongs to one segment writer and its thread; never reused for a second
// segment. Move-only.
class FastFieldsWriter {
 public:
  // An empty writer for `schema`: every fast field's column is declared
  // (except JSON fields, whose columns appear as values arrive). A fast-field
  // tokenizer missing from `tokenizers` fails with InvalidArgument
  // "Tokenizer \"name\" not found".
  static Result<FastFieldsWriter> from_schema_and_tokenizer_manager(
      const schema::Schema& schema, const tokenizer::TokenizerManager& tokenizers);

  FastFieldsWriter(FastFieldsWriter&&) noexcept = default;
  FastFieldsWriter& operator=(FastFieldsWriter&&) noexcept = default;
  FastFieldsWriter(const FastFieldsWriter&) = delete;
  FastFieldsWriter& operator=(const FastFieldsWriter&) = delete;

  // Records every value of `doc` as row `doc_count()`, in the document's
  // order, then counts the row. The first error is returned and the row is
  // then not counted (values recorded before it stay). Precondition: every
  // field of `doc` is in the schema.
  Result<void> add_document(const document::CompactDoc& doc);
  // A hint before `add_document(doc)`: fetches the dictionary slots of the
  // document's fast bytes values (see `ColumnarWriter::prefetch_bytes`).
  void prefetch_document(const document::CompactDoc& doc) const;

  // Records one value of `field` in row `row`; values of fields that are not
  // fast, and nulls, are ignored. A number of another numerical kind than a
  // u64/i64/f64 fast field declares is converted when that is exact and
  // otherwise refused with SchemaError "Expected a U64 for field \"name\""
  // (nothing recorded for it). Arrays nested deeper than kMaxArrayNesting
  // fail with InvalidArgument.
  Result<void> add_doc_value(uint32_t row, schema::Field field, document::ValueHandle value);

  // Documents added so far: the row of the next one.
  uint32_t doc_count() const { return doc_count_; }
  // Bytes held by the columns (ColumnarWriter::mem_usage).
  size_t mem_usage() const { return columns_.mem_usage(); }
  // The columns collected so far, for inspection.
  const columnar::writer::ColumnarWriter& columns() const { return columns_; }

  // Writes the columnar file of `doc_count()` rows to `out`; an I/O error
  // becomes IoError. Consumes the writer.
  Result<void> serialize(common::Write& out) &&;

 private:
  struct FieldSetup {
    std::optional<std::string> column_name;       // present iff the field is fast
    std::optional<tokenizer::TextAnalyzer> analyzer;
    schema::DateTimePrecision date_precision = schema::DateTimePrecision::kSeconds;
    bool expand_dots = false;
    // The numerical kind a u64/i64/f64 fast field fixed its column to.
    std::optional<columnar::NumericalType> fixed_numerical;
  };

  FastFieldsWriter() = default;

  Result<void> add_value_at(uint32_t row, schema::Field field, document::ValueHandle value,
                            uint32_t array_depth);
  Result<void> record_number(uint32_t row, const FieldSetup& setup, const schema::FieldEntry& entry,
                             columnar::NumericalValue value);
  void record_text(uint32_t row, std::string_view column, std::string_view text,
                   std::optional<tokenizer::TextAnalyzer>& analyzer);
  void record_json_obj(uint32_t row, document::ObjectIter& entries, uint32_t budget,
                       std::optional<tokenizer::TextAnalyzer>& analyzer);
  void record_json_value(uint32_t row, document::ValueHandle value, uint32_t budget,
                         std::optional<tokenizer::TextAnalyzer>& analyzer);

  columnar::writer::ColumnarWriter columns_;
  schema::Schema schema_;
  std::vector<FieldSetup> fields_;  // by field id
  uint32_t doc_count_ = 0;
  schema::JsonPathWriter json_path_;
};

}  // namespace fulmex::fastfield
