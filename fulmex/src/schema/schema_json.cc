/*
 * Converts a schema to and from its JSON array. Writing walks the entries in order and hands each
 * options record to the writer for its kind. Reading works element by element: the members are
 * gathered first, then the type is decoded, then the options are read by the reader for that type,
 * and the finished entry goes to a SchemaBuilder, which assigns the field number. The first error
 * ends the read, and no partial schema is returned.
 */
#include "fulmex/src/schema/schema_json.h"

#include <optional>

#include "base/never_destroyed.h"
#include "fulmex/src/error/debug_text.h"
#include "fulmex/src/schema/options_json.h"
#include "json/enum.h"
#include "json/error.h"
#include "json/value_readers.h"

namespace fulmex::schema {

namespace json = vorn::json;
using vorn::base::Result;

void write_schema_json(const Schema& schema, json::Writer& w) {
  w.begin_array();
  for (const FieldEntry& entry : schema.fields()) {
    const FieldType& t = entry.field_type();
    w.begin_object();
    w.key("name").string(entry.name());
    w.key("type").string(field_kind_tag(t.kind()));
    w.key("options");
    // The accessor has to match the kind, as its result is dereferenced without a check. A new
    // kind needs a case here and in read_field_type, or its options key would be written with no
    // value.
    switch (t.kind()) {
      case FieldKind::kStr: write_json(*t.text_options(), w); break;
      case FieldKind::kU64:
      case FieldKind::kI64:
      case FieldKind::kF64:
      case FieldKind::kBool: write_json(*t.numeric_options(), w); break;
      case FieldKind::kDate: write_json(*t.date_options(), w); break;
      case FieldKind::kFacet: write_json(*t.facet_options(), w); break;
      case FieldKind::kBytes: write_json(*t.bytes_options(), w); break;
      case FieldKind::kJsonObject: write_json(*t.json_object_options(), w); break;
      case FieldKind::kIpAddr: write_json(*t.ip_addr_options(), w); break;
    }
    w.end_object();
  }
  w.end_array();
}

std::string schema_to_json(const Schema& schema, json::Style style) {
  json::Writer w(style);
  write_schema_json(schema, w);
  return std::move(w).take();
}

namespace {

const json::Enum<FieldKind>& field_kind_enum() {
  // Built on first use and kept for the life of the process. The tag table is indexed by the
  // numeric value of FieldKind, so both must keep the same order.
  static const auto& e = vorn::base::never_destroyed([] {
    json::Enum<FieldKind> k;
    for (std::size_t i = 0; i < kNumFieldKinds; ++i) {
      k.unit(std::string(field_kind_tags()[i]), static_cast<FieldKind>(i));
    }
    // Lets {"u64":{}} name a kind, next to "u64" and {"u64":null}.
    k.accept_empty_object();
    return k;
  }());
  return e;
}

Result<FieldType> read_field_type(FieldKind kind, json::Reader& r) {
  switch (kind) {
    case FieldKind::kStr: {
      VORN_ASSIGN_OR_RETURN(TextOptions o, read_text_options(r));
      return FieldType::str(std::move(o));
    }
    case FieldKind::kU64:
    case FieldKind::kI64:
    case FieldKind::kF64:
    case FieldKind::kBool: {
      VORN_ASSIGN_OR_RETURN(NumericOptions o, read_numeric_options(r));
      // Four kinds share one options record, so only the kind tells which type to build.
      if (kind == FieldKind::kU64) return FieldType::u64(o);
      if (kind == FieldKind::kI64) return FieldType::i64(o);
      if (kind == FieldKind::kF64) return FieldType::f64(o);
      return FieldType::boolean(o);
    }
    case FieldKind::kDate: {
      VORN_ASSIGN_OR_RETURN(DateOptions o, read_date_options(r));
      return FieldType::date(o);
    }
    case FieldKind::kFacet: {
      VORN_ASSIGN_OR_RETURN(FacetOptions o, read_facet_options(r));
      return FieldType::facet(o);
    }
    case FieldKind::kBytes: {
      VORN_ASSIGN_OR_RETURN(BytesOptions o, read_bytes_options(r));
      return FieldType::bytes(o);
    }
    case FieldKind::kJsonObject: {
      VORN_ASSIGN_OR_RETURN(JsonObjectOptions o, read_json_object_options(r));
      return FieldType::json_object(std::move(o));
    }
    case FieldKind::kIpAddr: {
      VORN_ASSIGN_OR_RETURN(IpAddrOptions o, read_ip_addr_options(r));
      return FieldType::ip_addr(o);
    }
  }
  return r.error_at_last("unknown field kind");
}

// One element. "type" and "options" are kept as raw text until the element
// has been scanned: the options can only be read once the type is known, and
// either may come first.
Result<FieldEntry> read_field_entry(json::Reader& r) {
  VORN_RETURN_IF_ERROR(r.begin_object("struct FieldEntry"));
  std::optional<std::string> name;
  std::optional<json::RawValue> type;
  std::optional<json::RawValue> options;
  while (true) {
    VORN_ASSIGN_OR_RETURN(auto key, r.next_key());
    if (!key) break;
    if (*key == "name") {
      if (name) return r.error_at_last(json::duplicate_field_message("name"));
      VORN_ASSIGN_OR_RETURN(std::string n, r.read_string());
      name = std::move(n);
    } else if (*key == "type" || *key == "options") {
      // slot picks where the raw text goes, so one duplicate check covers both members.
      std::optional<json::RawValue>& slot = *key == "type" ? type : options;
      if (slot) return r.error_at_last(json::duplicate_field_message(*key));
      VORN_ASSIGN_OR_RETURN(json::RawValue raw, r.capture_value());
      slot = raw;
    } else {
      VORN_RETURN_IF_ERROR(r.skip_value());
    }
  }
  if (!name) return r.error_at_last(json::missing_field_message("name"));
  if (!type) return r.error_at_last(json::missing_field_message("type"));
  if (!options) return r.error_at_last(json::missing_field_message("options"));

  // The type is decoded first whatever the order in the text, so an unknown type is reported even
  // if the options are bad too. Errors from these two readers still give positions in the whole
  // document, not in the captured piece.
  json::Reader type_reader(*type);
  VORN_ASSIGN_OR_RETURN(FieldKind kind, field_kind_enum()(type_reader));
  json::Reader options_reader(*options);
  VORN_ASSIGN_OR_RETURN(FieldType field_type, read_field_type(kind, options_reader));
  // The entry constructor refuses invalid names by stopping; a name from a
  // file is bad input, so it is refused here with an error instead.
  if (!is_valid_field_name(*name)) {
    // r has consumed the whole element by now, so the error points at its closing brace and not at
    // the name.
    return r.error_at_last("invalid field name " + debug_quoted(*name) +
                           ", a field name must not be empty or begin with \"-\"");
  }
  return FieldEntry(std::move(*name), std::move(field_type));
}

}  // namespace

Result<Schema> read_schema_json(json::Reader& r) {
  VORN_RETURN_IF_ERROR(r.begin_array("a sequence"));
  SchemaBuilder builder;
  while (true) {
    VORN_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    VORN_ASSIGN_OR_RETURN(FieldEntry entry, read_field_entry(r));
    auto added = builder.add_field(std::move(entry));
    // The builder knows nothing of positions, so its message is raised again through the reader,
    // which adds the line and column.
    if (!added.ok()) return r.error_at_last(added.error().message());
  }
  return std::move(builder).build();
}

Result<Schema> schema_from_json(std::string_view text) {
  // Text after the array is refused by parse_document, not by read_schema_json: "[] x" fails at
  // column 4.
  return json::parse_document(text, [](json::Reader& r) { return read_schema_json(r); });
}

}  // namespace fulmex::schema
