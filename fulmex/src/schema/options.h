// The options record of each field kind: whether values are indexed (and
// with what detail), normed, kept in a fast-field column and stored.
//
// Records are plain values: their members are the queries and the setters.
// Default-constructed records hold the defaults the JSON reader fills in for
// missing members (required members default to false). Byte-level JSON forms:
// options_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "fulmex/src/schema/date_time.h"

namespace fulmex::schema {

// What the postings of a term record, in declaration order.
enum class IndexRecordOption : std::uint8_t { kBasic, kWithFreqs, kWithFreqsAndPositions };

inline bool has_freqs(IndexRecordOption o) { return o != IndexRecordOption::kBasic; }
inline bool has_positions(IndexRecordOption o) {
  return o == IndexRecordOption::kWithFreqsAndPositions;
}

// The analyzer name under which a tokenizer registry knows an analyzer.
using TokenizerName = std::string;

// How the texts of a text field, or of a JSON object, are indexed.
struct TextFieldIndexing {
  IndexRecordOption record = IndexRecordOption::kBasic;
  bool fieldnorms = true;
  TokenizerName tokenizer = "default";

  TextFieldIndexing& set_record(IndexRecordOption r) { record = r; return *this; }
  TextFieldIndexing& set_fieldnorms(bool b) { fieldnorms = b; return *this; }
  TextFieldIndexing& set_tokenizer(std::string_view name) { tokenizer = name; return *this; }

  friend bool operator==(const TextFieldIndexing&, const TextFieldIndexing&) = default;
};

// The fast-field column of a text or JSON field: off, on, or on with a
// fast-field analyzer that text values pass through first.
class FastFieldTextOptions {
 public:
  FastFieldTextOptions() = default;
  static FastFieldTextOptions is_enabled(bool enabled) { return FastFieldTextOptions(enabled); }
  static FastFieldTextOptions with_tokenizer(std::string_view name) {
    return FastFieldTextOptions(TokenizerName(name));
  }

  // Only IsEnabled(false) leaves the field without a column.
  bool is_fast() const {
    const bool* b = std::get_if<bool>(&v_);
    return b == nullptr || *b;
  }
  // The fast-field analyzer name; a view into this record.
  std::optional<std::string_view> tokenizer() const {
    if (const auto* n = std::get_if<TokenizerName>(&v_)) return std::string_view(*n);
    return std::nullopt;
  }

  friend bool operator==(const FastFieldTextOptions&, const FastFieldTextOptions&) = default;

 private:
  explicit FastFieldTextOptions(bool b) : v_(b) {}
  explicit FastFieldTextOptions(TokenizerName n) : v_(std::move(n)) {}
  std::variant<bool, TokenizerName> v_ = false;
};

struct TextOptions {
  std::optional<TextFieldIndexing> indexing;
  bool stored = false;
  FastFieldTextOptions fast;
  bool coerce = false;

  TextOptions& set_indexing(TextFieldIndexing i) { indexing = std::move(i); return *this; }
  TextOptions& set_stored(bool b = true) { stored = b; return *this; }
  TextOptions& set_fast(FastFieldTextOptions f) { fast = std::move(f); return *this; }
  TextOptions& set_coerce(bool b = true) { coerce = b; return *this; }

  bool is_indexed() const { return indexing.has_value(); }
  bool has_fieldnorms() const { return indexing.has_value() && indexing->fieldnorms; }
  bool is_stored() const { return stored; }
  bool is_fast() const { return fast.is_fast(); }
  std::optional<std::string_view> fast_field_tokenizer() const { return fast.tokenizer(); }

  friend bool operator==(const TextOptions&, const TextOptions&) = default;
};

// Options of u64, i64, f64 and bool fields.
struct NumericOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool coerce = false;

  NumericOptions& set_indexed(bool b = true) { indexed = b; return *this; }
  NumericOptions& set_fieldnorms(bool b = true) { fieldnorms = b; return *this; }
  NumericOptions& set_fast(bool b = true) { fast = b; return *this; }
  NumericOptions& set_stored(bool b = true) { stored = b; return *this; }
  NumericOptions& set_coerce(bool b = true) { coerce = b; return *this; }

  bool is_indexed() const { return indexed; }
  bool has_fieldnorms() const { return indexed && fieldnorms; }
  bool is_stored() const { return stored; }
  bool is_fast() const { return fast; }

  friend bool operator==(const NumericOptions&, const NumericOptions&) = default;
};

struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  DateTimePrecision precision = DateTimePrecision::kSeconds;

  DateOptions& set_indexed(bool b = true) { indexed = b; return *this; }
  DateOptions& set_fieldnorms(bool b = true) { fieldnorms = b; return *this; }
  DateOptions& set_fast(bool b = true) { fast = b; return *this; }
  DateOptions& set_stored(bool b = true) { stored = b; return *this; }
  DateOptions& set_precision(DateTimePrecision p) { precision = p; return *this; }

  bool is_indexed() const { return indexed; }
  bool has_fieldnorms() const { return indexed && fieldnorms; }
  bool is_stored() const { return stored; }
  bool is_fast() const { return fast; }

  friend bool operator==(const DateOptions&, const DateOptions&) = default;
};

// Facets are always indexed and always get a fast-field column.
struct FacetOptions {
  bool stored = false;

  FacetOptions& set_stored(bool b = true) { stored = b; return *this; }
  bool is_stored() const { return stored; }

  friend bool operator==(const FacetOptions&, const FacetOptions&) = default;
};

struct BytesOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;

  BytesOptions& set_indexed(bool b = true) { indexed = b; return *this; }
  BytesOptions& set_fieldnorms(bool b = true) { fieldnorms = b; return *this; }
  BytesOptions& set_fast(bool b = true) { fast = b; return *this; }
  BytesOptions& set_stored(bool b = true) { stored = b; return *this; }

  bool is_indexed() const { return indexed; }
  bool has_fieldnorms() const { return indexed && fieldnorms; }
  bool is_stored() const { return stored; }
  bool is_fast() const { return fast; }

  friend bool operator==(const BytesOptions&, const BytesOptions&) = default;
};

// JSON object fields never have fieldnorms.
struct JsonObjectOptions {
  bool stored = false;
  std::optional<TextFieldIndexing> indexing;
  FastFieldTextOptions fast;
  // A "." inside an object key also separates path segments.
  bool expand_dots_enabled = false;

  JsonObjectOptions& set_stored(bool b = true) { stored = b; return *this; }
  JsonObjectOptions& set_indexing(TextFieldIndexing i) { indexing = std::move(i); return *this; }
  JsonObjectOptions& set_fast(FastFieldTextOptions f) { fast = std::move(f); return *this; }
  JsonObjectOptions& set_expand_dots_enabled(bool b = true) { expand_dots_enabled = b; return *this; }

  bool is_indexed() const { return indexing.has_value(); }
  bool is_stored() const { return stored; }
  bool is_fast() const { return fast.is_fast(); }
  std::optional<std::string_view> fast_field_tokenizer() const { return fast.tokenizer(); }

  friend bool operator==(const JsonObjectOptions&, const JsonObjectOptions&) = default;
};

// Member order is the record's declaration order (and its array form's).
struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;

  IpAddrOptions& set_fast(bool b = true) { fast = b; return *this; }
  IpAddrOptions& set_stored(bool b = true) { stored = b; return *this; }
  IpAddrOptions& set_indexed(bool b = true) { indexed = b; return *this; }
  IpAddrOptions& set_fieldnorms(bool b = true) { fieldnorms = b; return *this; }

  bool is_indexed() const { return indexed; }
  bool has_fieldnorms() const { return indexed && fieldnorms; }
  bool is_stored() const { return stored; }
  bool is_fast() const { return fast; }

  friend bool operator==(const IpAddrOptions&, const IpAddrOptions&) = default;
};

}  // namespace fulmex::schema
