/*
 * Turns documents into columnar values, one row per document, for the fields the schema marks as
 * fast. Construction prepares a setup per field and declares the columns whose type is known;
 * add_document then sends each value through its field's setup to the columnar writer, and
 * serialize consumes the writer at the end. Ordinary fields have one column named after the field,
 * while JSON objects are walked recursively and each path names a column. The path buffer and the
 * row counter are shared state, so documents must be added one at a time, in row order.
 */
#include "fulmex/src/fastfield/fast_fields_writer.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "fulmex/src/error/debug_text.h"
#include "fulmex/src/schema/term.h"

namespace fulmex::fastfield {
namespace {

using columnar::NumericalType;
using columnar::NumericalValue;
using columnar::writer::ColumnType;
using document::LeafKind;
using document::ReferenceValue;
using schema::FieldKind;

// A numerical value converted to `target` when no digit is lost.
std::optional<NumericalValue> convert_exactly(NumericalValue v, NumericalType target) {
  // With equal types out of the way, each case below has just two source types left, which is why
  // a plain else is enough.
  if (v.type() == target) return v;
  // Both powers of two are exact as doubles. The largest int64 and uint64 are not and would round
  // up to these values, so the upper bounds are strict.
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  switch (target) {
    case NumericalType::kU64:
      if (v.type() == NumericalType::kI64) {
        if (v.as_i64() < 0) return std::nullopt;
        return NumericalValue::u64(static_cast<uint64_t>(v.as_i64()));
      } else {
        const double f = v.as_f64();
        // The negated form also rejects NaN, for which every comparison is false. The range test
        // must come before the cast, as casting an out-of-range double is undefined. 3.0 becomes
        // 3; 3.5 is refused because its truncation differs.
        if (!(f >= 0.0 && f < kTwo64) || std::trunc(f) != f) return std::nullopt;
        return NumericalValue::u64(static_cast<uint64_t>(f));
      }
    case NumericalType::kI64:
      if (v.type() == NumericalType::kU64) {
        if (v.as_u64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return NumericalValue::i64(static_cast<int64_t>(v.as_u64()));
      } else {
        const double f = v.as_f64();
        // The lower bound is inclusive because -2^63 is exactly the smallest int64.
        if (!(f >= -kTwo63 && f < kTwo63) || std::trunc(f) != f) return std::nullopt;
        return NumericalValue::i64(static_cast<int64_t>(f));
      }
    case NumericalType::kF64: {
      // Exact when the float converts back to the same integer.
      if (v.type() == NumericalType::kU64) {
        const double f = static_cast<double>(v.as_u64());
        // Doubles hold every integer only up to 2^53: 9007199254740993 rounds to 9007199254740992
        // and is refused. The largest uint64 rounds up to 2^64, which must be caught before
        // casting back.
        if (f >= kTwo64 || static_cast<uint64_t>(f) != v.as_u64()) return std::nullopt;
        return NumericalValue::f64(f);
      }
      const double f = static_cast<double>(v.as_i64());
      // Only the upper end needs a bound, since the smallest int64 is exact as a double.
      if (f >= kTwo63 || static_cast<int64_t>(f) != v.as_i64()) return std::nullopt;
      return NumericalValue::f64(f);
    }
  }
  return std::nullopt;
}

std::string_view numerical_value_type_name(NumericalType t) {
  switch (t) {
    case NumericalType::kU64: return "U64";
    case NumericalType::kI64: return "I64";
    case NumericalType::kF64: return "F64";
  }
  return "U64";
}

}  // namespace

// An empty answer means either that the field is not fast or that it is a JSON field, so callers
// can't use it alone to tell whether a field is fast.
std::optional<ColumnType> fast_field_column_type(const schema::FieldType& type) {
  if (!type.is_fast()) return std::nullopt;
  switch (type.kind()) {
    case FieldKind::kStr: return ColumnType::kStr;
    case FieldKind::kU64: return ColumnType::kU64;
    case FieldKind::kI64: return ColumnType::kI64;
    case FieldKind::kF64: return ColumnType::kF64;
    case FieldKind::kBool: return ColumnType::kBool;
    case FieldKind::kDate: return ColumnType::kDateTime;
    // Facets share the string column type.
    case FieldKind::kFacet: return ColumnType::kStr;
    case FieldKind::kBytes: return ColumnType::kBytes;
    case FieldKind::kIpAddr: return ColumnType::kIpAddr;
    // A JSON field has no single type: its columns depend on the paths and values found in
    // documents.
    case FieldKind::kJsonObject: return std::nullopt;
  }
  return std::nullopt;
}

Result<FastFieldsWriter> FastFieldsWriter::from_schema_and_tokenizer_manager(
    const schema::Schema& schema, const tokenizer::TokenizerManager& tokenizers) {
  FastFieldsWriter w;
  w.schema_ = schema;
  // Indexed by field id. Fields that are not fast keep an empty setup so that the positions still
  // match.
  w.fields_.resize(schema.num_fields());
  for (size_t i = 0; i < schema.num_fields(); ++i) {
    const schema::FieldEntry& entry = schema.fields()[i];
    const schema::FieldType& type = entry.field_type();
    FieldSetup& setup = w.fields_[i];
    if (!type.is_fast()) continue;
    const std::optional<ColumnType> column_type = fast_field_column_type(type);
    bool sort_within_row = false;
    std::optional<std::string_view> tokenizer_name;
    switch (type.kind()) {
      case FieldKind::kStr:
        tokenizer_name = type.text_options()->fast_field_tokenizer();
        break;
      case FieldKind::kU64:
      case FieldKind::kI64:
      case FieldKind::kF64:
      case FieldKind::kBool:
        // All four kinds have a column type, so the dereference holds.
        setup.fixed_numerical = columnar::writer::column_numerical_type(*column_type);
        break;
      case FieldKind::kDate:
        setup.date_precision = type.date_options()->precision;
        break;
      case FieldKind::kFacet:
        sort_within_row = true;
        break;
      case FieldKind::kJsonObject:
        tokenizer_name = type.json_object_options()->fast_field_tokenizer();
        setup.expand_dots = type.json_object_options()->expand_dots_enabled;
        break;
      case FieldKind::kBytes:
      case FieldKind::kIpAddr:
        break;
    }
    // Set only for fast fields; the other methods take its presence as the sign that a field is
    // fast.
    setup.column_name = entry.name();
    if (tokenizer_name) {
      // Tokenizers are resolved here once, so an unknown name fails at construction and not at the
      // first document.
      std::optional<tokenizer::TextAnalyzer> analyzer = tokenizers.get(*tokenizer_name);
      if (!analyzer) {
        return FulmexError::invalid_argument(fmt::format("Tokenizer {} not found", debug_quoted(*tokenizer_name)));
      }
      setup.analyzer = std::move(analyzer);
    }
    // Declares the column even if no document ever fills it. JSON fields are passed over, having
    // no fixed type.
    if (column_type) w.columns_.record_column_type(entry.name(), *column_type, sort_within_row);
  }
  return w;
}

Result<void> FastFieldsWriter::add_document(const document::CompactDoc& doc) {
  // A field that occurs several times in the document adds several values to the same row.
  for (size_t i = 0; i < doc.num_field_values(); ++i) {
    auto r = add_doc_value(doc_count_, doc.field_at(i), doc.value_at(i));
    if (!r.ok()) return r;
  }
  // Advances only after all values were recorded. A document without fast values still takes a
  // row, which keeps row numbers equal to document order.
  ++doc_count_;
  return {};
}

void FastFieldsWriter::prefetch_document(const document::CompactDoc& doc) const {
  // Records nothing. Values that are not byte strings, unknown field ids and fields that are not
  // fast are passed over.
  for (size_t i = 0; i < doc.num_field_values(); ++i) {
    const std::optional<std::span<const uint8_t>> bytes = doc.value_at(i).bytes_if_bytes();
    if (!bytes) continue;
    const uint32_t id = doc.field_at(i).field_id();
    if (id >= fields_.size() || !fields_[id].column_name) continue;
    columns_.prefetch_bytes(*fields_[id].column_name, *bytes);
  }
}

Result<void> FastFieldsWriter::add_doc_value(uint32_t row, schema::Field field, document::ValueHandle value) {
  return add_value_at(row, field, value, 0);
}

Result<void> FastFieldsWriter::add_value_at(uint32_t row, schema::Field field, document::ValueHandle value,
                                            uint32_t array_depth) {
  // An unknown field id throws std::out_of_range here. The reference is mutable because the
  // analyzer is used through it.
  FieldSetup& setup = fields_.at(field.field_id());
  if (!setup.column_name) return {};
  const std::string& name = *setup.column_name;
  ReferenceValue v = value.as_value();
  if (auto* array = v.as_array()) {
    // Bounds the recursion. The outermost array has depth 0, so exactly kMaxArrayNesting levels
    // are accepted and the next one is an error.
    if (array_depth >= kMaxArrayNesting) {
      return FulmexError::invalid_argument(
          fmt::format("arrays nested deeper than {} levels in field {}", kMaxArrayNesting, debug_quoted(name)));
    }
    // Elements go to the same row and column, so nesting is flattened: [1, [2, 3]] records 1, 2
    // and 3.
    while (auto element = array->next()) {
      auto r = add_value_at(row, field, *element, array_depth + 1);
      if (!r.ok()) return r;
    }
    return {};
  }
  if (auto* object = v.as_object()) {
    // The buffer is reused between objects, so it is cleared first. The field name becomes the
    // first segment, and the dot setting is applied before any key is pushed.
    json_path_.clear();
    json_path_.push(name);
    json_path_.set_expand_dots(setup.expand_dots);
    record_json_obj(row, *object, kJsonDepthBudget, setup.analyzer);
    return {};
  }
  const document::ReferenceValueLeaf& leaf = *v.as_leaf();
  switch (leaf.kind()) {
    // A null records nothing and leaves the row without a value.
    case LeafKind::kNull:
      return {};
    case LeafKind::kStr:
      record_text(row, name, *leaf.as_str(), setup.analyzer);
      return {};
    case LeafKind::kU64:
      return record_number(row, setup, schema_.get_field_entry(field), NumericalValue::u64(*leaf.as_u64()));
    case LeafKind::kI64:
      return record_number(row, setup, schema_.get_field_entry(field), NumericalValue::i64(*leaf.as_i64()));
    case LeafKind::kF64:
      return record_number(row, setup, schema_.get_field_entry(field), NumericalValue::f64(*leaf.as_f64()));
    case LeafKind::kDate:
      // Truncated to the field's own precision before storing, so finer digits are lost in the
      // column.
      columns_.record_datetime(row, name, leaf.as_date()->truncate(setup.date_precision).into_timestamp_nanos());
      return {};
    case LeafKind::kFacet:
      columns_.record_str(row, name, *leaf.as_facet());
      return {};
    case LeafKind::kBytes:
      columns_.record_bytes(row, name, *leaf.as_bytes());
      return {};
    case LeafKind::kIpAddr:
      columns_.record_ip_addr(row, name, leaf.as_ip_addr()->octets);
      return {};
    case LeafKind::kBool:
      columns_.record_bool(row, name, *leaf.as_bool());
      return {};
    case LeafKind::kPreTokStr:
      // These tokens are recorded as they are, one value each, bypassing the field's analyzer.
      for (const auto& token : leaf.as_pre_tok_str()->tokens) columns_.record_str(row, name, token.text);
      return {};
  }
  return {};
}

Result<void> FastFieldsWriter::record_number(uint32_t row, const FieldSetup& setup,
                                             const schema::FieldEntry& entry, NumericalValue value) {
  if (setup.fixed_numerical) {
    // The column's type was fixed when it was declared; the columnar writer
    // takes only values of that kind in it.
    std::optional<NumericalValue> converted = convert_exactly(value, *setup.fixed_numerical);
    if (!converted) {
      return FulmexError::schema_error(fmt::format("Expected a {} for field {}",
                                                   numerical_value_type_name(*setup.fixed_numerical),
                                                   debug_quoted(entry.name())));
    }
    value = *converted;
  }
  columns_.record_numerical(row, *setup.column_name, value);
  return {};
}

void FastFieldsWriter::record_text(uint32_t row, std::string_view column, std::string_view text,
                                   std::optional<tokenizer::TextAnalyzer>& analyzer) {
  if (!analyzer) {
    columns_.record_str(row, column, text);
    return;
  }
  // The stream belongs to the analyzer, so each token is recorded before the next advance. A text
  // that yields no tokens leaves no value.
  tokenizer_api::TokenStream& stream = analyzer->token_stream(text);
  while (stream.advance()) columns_.record_str(row, column, stream.token().text);
}

void FastFieldsWriter::record_json_obj(uint32_t row, document::ObjectIter& entries, uint32_t budget,
                                       std::optional<tokenizer::TextAnalyzer>& analyzer) {
  while (auto entry = entries.next()) {
    // A column key is the name, 0x00 and the type code: a name holding 0x00
    // would be ambiguous, so such keys are skipped like the inverted index
    // skips them.
    if (entry->first.find('\0') != std::string_view::npos) continue;
    // Every push is matched by the pop below; the skip above happens before the push, so the path
    // is always back to the parent's when the next key comes.
    json_path_.push(entry->first);
    record_json_value(row, entry->second, budget, analyzer);
    json_path_.pop();
  }
}

void FastFieldsWriter::record_json_value(uint32_t row, document::ValueHandle value, uint32_t budget,
                                         std::optional<tokenizer::TextAnalyzer>& analyzer) {
  // Values nested too deep are dropped silently, unlike arrays outside JSON, which give an error.
  // With a budget of 1 a leaf is still recorded, but the children of an array or object get 0 and
  // vanish.
  if (budget == 0) return;
  const uint32_t lowered = budget - 1;
  ReferenceValue v = value.as_value();
  // Arrays use up budget but add no path segment: {"a": [1, 2]} puts both numbers in the column
  // for "a".
  if (auto* array = v.as_array()) {
    while (auto element = array->next()) record_json_value(row, *element, lowered, analyzer);
    return;
  }
  if (auto* object = v.as_object()) {
    record_json_obj(row, *object, lowered, analyzer);
    return;
  }
  // The columnar writer copies the name into its own arena, so the view of
  // the reused path buffer is only needed for the call.
  const std::string_view column = json_path_.as_str();
  const document::ReferenceValueLeaf& leaf = *v.as_leaf();
  switch (leaf.kind()) {
    case LeafKind::kStr:
      record_text(row, column, *leaf.as_str(), analyzer);
      return;
    case LeafKind::kU64:
      // Numbers inside JSON keep the type they arrive with, as no column type was declared for the
      // path.
      columns_.record_numerical(row, column, NumericalValue::u64(*leaf.as_u64()));
      return;
    case LeafKind::kI64:
      columns_.record_numerical(row, column, NumericalValue::i64(*leaf.as_i64()));
      return;
    case LeafKind::kF64:
      columns_.record_numerical(row, column, NumericalValue::f64(*leaf.as_f64()));
      return;
    case LeafKind::kBool:
      columns_.record_bool(row, column, *leaf.as_bool());
      return;
    case LeafKind::kDate:
      // No date precision is applied here, in contrast to date fields: the full nanosecond value
      // is recorded.
      columns_.record_datetime(row, column, leaf.as_date()->into_timestamp_nanos());
      return;
    // No JSON column holds facets, byte strings, addresses or pre-tokenized
    // texts: they are skipped (the inverted index refuses them).
    case LeafKind::kNull:
    case LeafKind::kFacet:
    case LeafKind::kBytes:
    case LeafKind::kIpAddr:
    case LeafKind::kPreTokStr:
      return;
  }
}

Result<void> FastFieldsWriter::serialize(common::Write& out) && {
  // The document count is passed along because trailing documents may have recorded no value and
  // would otherwise go unnoticed. A failed write comes back as an IoError.
  return lift_io(columns_.serialize(doc_count_, out));
}

}  // namespace fulmex::fastfield
