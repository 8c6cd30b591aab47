/*
 * Translates the field options records to JSON and back. Each writer emits its members straight
 * into the given writer, nesting the indexing and fast-field records through their own overloads.
 * Each reader runs a member table that is built on first use and kept for later calls; the tables
 * share the enum readers and the member helpers in the anonymous namespace. Numeric and bytes
 * options go through an intermediate record first, because one of their defaults depends on
 * another member. The fast-field value has no table and is parsed by hand, since it may be a
 * boolean or an object.
 */
#include "fulmex/src/schema/options_json.h"

#include "base/never_destroyed.h"
#include "json/enum.h"
#include "json/record.h"
#include "json/value_readers.h"

namespace fulmex::schema {

namespace json = vorn::json;
using vorn::base::Result;
using vorn::base::Status;

// These names must match the ones registered in index_record_option_enum, or written options could
// not be read back. The return after the switch covers a value outside the enumerators.
std::string_view index_record_option_name(IndexRecordOption o) {
  switch (o) {
    case IndexRecordOption::kBasic: return "basic";
    case IndexRecordOption::kWithFreqs: return "freq";
    case IndexRecordOption::kWithFreqsAndPositions: return "position";
  }
  return "basic";
}

// Paired with precision_enum in the same way: a new precision needs an entry in both places.
std::string_view date_time_precision_name(DateTimePrecision p) {
  switch (p) {
    case DateTimePrecision::kSeconds: return "seconds";
    case DateTimePrecision::kMilliseconds: return "milliseconds";
    case DateTimePrecision::kMicroseconds: return "microseconds";
    case DateTimePrecision::kNanoseconds: return "nanoseconds";
  }
  return "seconds";
}

// --- writing ---

void write_json(const TextFieldIndexing& o, json::Writer& w) {
  w.begin_object();
  w.key("record").string(index_record_option_name(o.record));
  w.key("fieldnorms").boolean(o.fieldnorms);
  w.key("tokenizer").string(o.tokenizer);
  w.end_object();
}

void write_json(const FastFieldTextOptions& o, json::Writer& w) {
  // The analyzer name decides the form: with one, the output is {"with_tokenizer":"name"}; without
  // one, it is plain true or false. The reader tells the two apart by the kind of the JSON value.
  if (auto name = o.tokenizer()) {
    w.begin_object().key("with_tokenizer").string(*name).end_object();
  } else {
    w.boolean(o.is_fast());
  }
}

void write_json(const TextOptions& o, json::Writer& w) {
  w.begin_object();
  // Without indexing the member is left out altogether, which the reader turns back into an empty
  // optional.
  if (o.indexing) write_json(*o.indexing, w.key("indexing"));
  w.key("stored").boolean(o.stored);
  write_json(o.fast, w.key("fast"));
  // Written only when set. A missing "coerce" reads as false, so leaving it out loses nothing.
  if (o.coerce) w.key("coerce").boolean(true);
  w.end_object();
}

void write_json(const NumericOptions& o, json::Writer& w) {
  w.begin_object();
  w.key("indexed").boolean(o.indexed);
  // Writes the raw member and not has_fieldnorms(), so a record with fieldnorms set but indexed
  // unset reads back equal. Always writing it also keeps the reader's fallback to "indexed" from
  // replacing an explicit false.
  w.key("fieldnorms").boolean(o.fieldnorms);
  w.key("fast").boolean(o.fast);
  w.key("stored").boolean(o.stored);
  if (o.coerce) w.key("coerce").boolean(true);
  w.end_object();
}

void write_json(const DateOptions& o, json::Writer& w) {
  w.begin_object();
  w.key("indexed").boolean(o.indexed);
  w.key("fieldnorms").boolean(o.fieldnorms);
  w.key("fast").boolean(o.fast);
  w.key("stored").boolean(o.stored);
  w.key("precision").string(date_time_precision_name(o.precision));
  w.end_object();
}

void write_json(const FacetOptions& o, json::Writer& w) {
  w.begin_object().key("stored").boolean(o.stored).end_object();
}

void write_json(const BytesOptions& o, json::Writer& w) {
  w.begin_object();
  w.key("indexed").boolean(o.indexed);
  w.key("fieldnorms").boolean(o.fieldnorms);
  w.key("fast").boolean(o.fast);
  w.key("stored").boolean(o.stored);
  w.end_object();
}

void write_json(const JsonObjectOptions& o, json::Writer& w) {
  w.begin_object();
  w.key("stored").boolean(o.stored);
  // Unlike text options, an absent indexing is written, as null.
  if (o.indexing) {
    write_json(*o.indexing, w.key("indexing"));
  } else {
    w.key("indexing").null();
  }
  write_json(o.fast, w.key("fast"));
  w.key("expand_dots_enabled").boolean(o.expand_dots_enabled);
  w.end_object();
}

void write_json(const IpAddrOptions& o, json::Writer& w) {
  w.begin_object();
  w.key("fast").boolean(o.fast);
  w.key("stored").boolean(o.stored);
  w.key("indexed").boolean(o.indexed);
  w.key("fieldnorms").boolean(o.fieldnorms);
  w.end_object();
}

// --- reading ---

namespace {

constexpr std::string_view kUntaggedFast =
    "data did not match any variant of untagged enum FastFieldTextOptions";

const json::Enum<IndexRecordOption>& index_record_option_enum() {
  static const auto& e = vorn::base::never_destroyed(json::Enum<IndexRecordOption>()
                            .unit("basic", IndexRecordOption::kBasic)
                            .unit("freq", IndexRecordOption::kWithFreqs)
                            .unit("position", IndexRecordOption::kWithFreqsAndPositions)
                            .accept_empty_object());
  return e;
}

const json::Enum<DateTimePrecision>& precision_enum() {
  static const auto& e = vorn::base::never_destroyed(json::Enum<DateTimePrecision>()
                            .unit("seconds", DateTimePrecision::kSeconds)
                            .unit("milliseconds", DateTimePrecision::kMilliseconds)
                            .unit("microseconds", DateTimePrecision::kMicroseconds)
                            .unit("nanoseconds", DateTimePrecision::kNanoseconds)
                            .accept_empty_object());
  return e;
}

// An optional indexing record that may be left off (also in the array form)
// and whose null means absent.
template <typename S>
typename json::Record<S>::ReadInto read_indexing_into(std::optional<TextFieldIndexing> S::*member) {
  // The returned reader captures the member pointer, so one helper serves both text and JSON
  // object options. It fills the optional only when an indexing record was read; a missing or null
  // member leaves it empty, and so not indexed.
  return [member](json::Reader& r, S& s) -> Status {
    VORN_ASSIGN_OR_RETURN(TextFieldIndexing i, read_text_field_indexing(r));
    (s.*member).emplace(std::move(i));
    return {};
  };
}

// Same shape for "fieldnorms" of numeric and bytes options: null is missing,
// and missing is resolved from "indexed" after the read.
template <typename S>
typename json::Record<S>::ReadInto read_optional_bool_into(std::optional<bool> S::*member) {
  return [member](json::Reader& r, S& s) -> Status {
    VORN_ASSIGN_OR_RETURN(bool b, r.read_bool());
    s.*member = b;
    return {};
  };
}

// Holds numeric options as read, before the fieldnorms default is settled. The optional keeps a
// missing "fieldnorms" apart from an explicit false, which a plain bool could not do.
struct NumericOptionsDeser {
  bool indexed = false;
  std::optional<bool> fieldnorms;
  bool fast = false;
  bool stored = false;
  bool coerce = false;
};

// The bytes counterpart, with the same optional fieldnorms but no coerce member.
struct BytesOptionsDeser {
  bool indexed = false;
  std::optional<bool> fieldnorms;
  bool fast = false;
  bool stored = false;
};

// Takes the outer reader, not the one over the captured value, so the error position refers to the
// whole input.
vorn::base::Error fast_mismatch(json::Reader& r) { return r.error_at_last(std::string(kUntaggedFast)); }

}  // namespace

Result<IndexRecordOption> read_index_record_option(json::Reader& r) {
  return index_record_option_enum()(r);
}

Result<DateTimePrecision> read_date_time_precision(json::Reader& r) { return precision_enum()(r); }

Result<TextFieldIndexing> read_text_field_indexing(json::Reader& r) {
  // Members left out keep the values of a default-constructed record: {} gives basic postings,
  // fieldnorms on and the "default" tokenizer.
  static const auto& record =
      vorn::base::never_destroyed(json::Record<TextFieldIndexing>("TextFieldIndexing")
          .defaulted("record", &TextFieldIndexing::record, index_record_option_enum())
          .defaulted("fieldnorms", &TextFieldIndexing::fieldnorms, json::as_bool)
          .defaulted("tokenizer", &TextFieldIndexing::tokenizer, json::as_string));
  return record(r);
}

Result<FastFieldTextOptions> read_fast_field_text_options(json::Reader& r) {
  // The whole value is checked for well-formedness first, so that a syntax
  // error inside it is reported as such rather than as a mismatch.
  VORN_ASSIGN_OR_RETURN(json::RawValue raw, r.capture_value());
  // The second reader sees only the captured value, while r has already moved past it.
  json::Reader sub(raw);
  VORN_ASSIGN_OR_RETURN(json::ValueKind kind, sub.peek_kind());
  if (kind == json::ValueKind::kBool) {
    VORN_ASSIGN_OR_RETURN(bool b, sub.read_bool());
    return FastFieldTextOptions::is_enabled(b);
  }
  // Null, numbers, strings and arrays all end here; the array form that other records accept does
  // not apply to this value.
  if (kind != json::ValueKind::kObject) return fast_mismatch(r);
  VORN_RETURN_IF_ERROR(sub.begin_object());
  std::optional<std::string> name;
  while (true) {
    VORN_ASSIGN_OR_RETURN(auto key, sub.next_key());
    if (!key) break;
    // Other keys are skipped whatever their value, so {"x":1,"with_tokenizer":"raw"} still gives
    // the analyzer "raw".
    if (*key != "with_tokenizer") {
      VORN_RETURN_IF_ERROR(sub.skip_value());
      continue;
    }
    // A repeated "with_tokenizer" counts as a mismatch, even when both names are equal.
    if (name) return fast_mismatch(r);
    VORN_ASSIGN_OR_RETURN(json::ValueKind vk, sub.peek_kind());
    if (vk != json::ValueKind::kString) return fast_mismatch(r);
    VORN_ASSIGN_OR_RETURN(std::string n, sub.read_string());
    name = std::move(n);
  }
  // Reached by an empty object or one holding only unknown keys.
  if (!name) return fast_mismatch(r);
  return FastFieldTextOptions::with_tokenizer(*name);
}

Result<TextOptions> read_text_options(json::Reader& r) {
  // No member is required here, so {} is accepted and gives a text field that is not indexed,
  // stored or fast.
  static const auto& record =
      vorn::base::never_destroyed(json::Record<TextOptions>("TextOptions")
          .field("indexing", json::Presence::kDefaulted, read_indexing_into(&TextOptions::indexing),
                 json::NullIs::kAbsent)
          .defaulted("stored", &TextOptions::stored, json::as_bool)
          .defaulted("fast", &TextOptions::fast, read_fast_field_text_options)
          .defaulted("coerce", &TextOptions::coerce, json::as_bool));
  return record(r);
}

Result<NumericOptions> read_numeric_options(json::Reader& r) {
  // The order of registration must follow the member order of the record: it sets both the
  // positions in the array form and which missing required member is reported first.
  static const auto& record =
      vorn::base::never_destroyed(json::Record<NumericOptionsDeser>("NumericOptionsDeser")
          .required("indexed", &NumericOptionsDeser::indexed, json::as_bool)
          .field("fieldnorms", json::Presence::kDefaulted,
                 read_optional_bool_into(&NumericOptionsDeser::fieldnorms), json::NullIs::kAbsent)
          .defaulted("fast", &NumericOptionsDeser::fast, json::as_bool)
          .required("stored", &NumericOptionsDeser::stored, json::as_bool)
          .defaulted("coerce", &NumericOptionsDeser::coerce, json::as_bool));
  VORN_ASSIGN_OR_RETURN(NumericOptionsDeser d, record(r));
  // Resolves fieldnorms once the whole record is read, so the order of members in the input does
  // not matter. For example, {"stored":false,"indexed":true} gives fieldnorms true, while an
  // explicit "fieldnorms":false stays false. The braces fill NumericOptions by position, so
  // reordering its bools would silently mix them up.
  return NumericOptions{d.indexed, d.fieldnorms.value_or(d.indexed), d.fast, d.stored, d.coerce};
}

Result<DateOptions> read_date_options(json::Reader& r) {
  // Here "fieldnorms" is required and has no fallback to "indexed", so the table can fill
  // DateOptions directly without an intermediate record.
  static const auto& record =
      vorn::base::never_destroyed(json::Record<DateOptions>("DateOptions")
          .required("indexed", &DateOptions::indexed, json::as_bool)
          .required("fieldnorms", &DateOptions::fieldnorms, json::as_bool)
          .defaulted("fast", &DateOptions::fast, json::as_bool)
          .required("stored", &DateOptions::stored, json::as_bool)
          .defaulted("precision", &DateOptions::precision, precision_enum()));
  return record(r);
}

Result<FacetOptions> read_facet_options(json::Reader& r) {
  static const auto& record =
      vorn::base::never_destroyed(
          json::Record<FacetOptions>("FacetOptions").required("stored", &FacetOptions::stored, json::as_bool));
  return record(r);
}

Result<BytesOptions> read_bytes_options(json::Reader& r) {
  // Unlike numeric options, "fast" must be present.
  static const auto& record =
      vorn::base::never_destroyed(json::Record<BytesOptionsDeser>("BytesOptionsDeser")
          .required("indexed", &BytesOptionsDeser::indexed, json::as_bool)
          .field("fieldnorms", json::Presence::kDefaulted,
                 read_optional_bool_into(&BytesOptionsDeser::fieldnorms), json::NullIs::kAbsent)
          .required("fast", &BytesOptionsDeser::fast, json::as_bool)
          .required("stored", &BytesOptionsDeser::stored, json::as_bool));
  VORN_ASSIGN_OR_RETURN(BytesOptionsDeser d, record(r));
  // Same fallback and same dependence on member order as for numeric options.
  return BytesOptions{d.indexed, d.fieldnorms.value_or(d.indexed), d.fast, d.stored};
}

Result<JsonObjectOptions> read_json_object_options(json::Reader& r) {
  // "stored" and "fast" are required here though text options default them. The "indexing":null
  // that the writer emits for an absent record is accepted and leaves the optional empty.
  static const auto& record =
      vorn::base::never_destroyed(json::Record<JsonObjectOptions>("JsonObjectOptions")
          .required("stored", &JsonObjectOptions::stored, json::as_bool)
          .field("indexing", json::Presence::kDefaulted,
                 read_indexing_into(&JsonObjectOptions::indexing), json::NullIs::kAbsent)
          .required("fast", &JsonObjectOptions::fast, read_fast_field_text_options)
          .defaulted("expand_dots_enabled", &JsonObjectOptions::expand_dots_enabled, json::as_bool));
  return record(r);
}

Result<IpAddrOptions> read_ip_addr_options(json::Reader& r) {
  // This order differs from the other records: the array [true,false,true,false] means fast and
  // indexed, but not stored and without fieldnorms. As all four are bools, a swapped pair would go
  // unnoticed by the compiler.
  static const auto& record = vorn::base::never_destroyed(json::Record<IpAddrOptions>("IpAddrOptions")
                                 .required("fast", &IpAddrOptions::fast, json::as_bool)
                                 .required("stored", &IpAddrOptions::stored, json::as_bool)
                                 .required("indexed", &IpAddrOptions::indexed, json::as_bool)
                                 .required("fieldnorms", &IpAddrOptions::fieldnorms, json::as_bool));
  return record(r);
}

}  // namespace fulmex::schema
