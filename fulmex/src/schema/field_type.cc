/*
 * Answers questions about a field from the options record its variant holds. The variant index
 * doubles as the FieldKind value and also selects the JSON tag and the debug name, so the enum,
 * the variant and both name tables must keep one order. Some derived facts fall back to a fixed
 * answer when the record's type lacks the method.
 */
#include "fulmex/src/schema/field_type.h"

#include "fulmex/common/panic.h"
#include "fulmex/src/error/debug_text.h"
#include "fulmex/src/schema/options_json.h"
#include "json/writer.h"

namespace fulmex::schema {

const std::array<std::string_view, kNumFieldKinds>& field_kind_tags() {
  static constexpr std::array<std::string_view, kNumFieldKinds> kTags = {
      "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr"};
  return kTags;
}

std::string_view field_kind_tag(FieldKind kind) {
  return field_kind_tags()[static_cast<std::size_t>(kind)];
}

namespace {

// The kind names of the debug form.
constexpr std::array<std::string_view, kNumFieldKinds> kKindNames = {
    "Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes", "JsonObject", "IpAddr"};

}  // namespace

// Four kinds share NumericOptions, so the record is fetched by index; std::get_if by type does not
// compile for a repeated alternative.
const NumericOptions* FieldType::numeric_options() const {
  switch (v_.index()) {
    case 1: return std::get_if<1>(&v_);
    case 2: return std::get_if<2>(&v_);
    case 3: return std::get_if<3>(&v_);
    case 4: return std::get_if<4>(&v_);
    default: return nullptr;
  }
}

bool FieldType::is_indexed() const {
  return std::visit(
      [](const auto& o) -> bool {
        // Decided at compile time for each record type, as a plain call would not compile for one
        // without is_indexed; such a type counts as indexed.
        if constexpr (requires { o.is_indexed(); }) {
          return o.is_indexed();
        } else {
          return true;
        }
      },
      v_);
}

bool FieldType::has_fieldnorms() const {
  return std::visit(
      [](const auto& o) -> bool {
        if constexpr (requires { o.has_fieldnorms(); }) {
          return o.has_fieldnorms();
        } else {
          return false;  // facets and JSON objects never have norms
        }
      },
      v_);
}

bool FieldType::is_stored() const {
  return std::visit([](const auto& o) { return o.is_stored(); }, v_);
}

bool FieldType::is_fast() const {
  return std::visit(
      [](const auto& o) -> bool {
        if constexpr (requires { o.is_fast(); }) {
          return o.is_fast();
        } else {
          return true;  // facets always have a column
        }
      },
      v_);
}

std::optional<std::string_view> FieldType::index_tokenizer() const {
  // The returned view owns no text, so the tokenizer name must outlive it.
  if (const auto* t = text_options(); t && t->indexing) return std::string_view(t->indexing->tokenizer);
  if (const auto* j = json_object_options(); j && j->indexing) {
    return std::string_view(j->indexing->tokenizer);
  }
  return std::nullopt;
}

std::string FieldType::options_json() const {
  vorn::json::Writer w;
  // The overload follows the record type, so u64 and bool fields with equal options give the same
  // text.
  std::visit([&w](const auto& o) { write_json(o, w); }, v_);
  return std::move(w).take();
}

bool is_valid_field_name(std::string_view name) { return !name.empty() && name.front() != '-'; }

FieldEntry::FieldEntry(std::string name, FieldType field_type)
    : name_(std::move(name)), type_(std::move(field_type)) {
  // Tests the member, since the parameter has already been moved from.
  if (!is_valid_field_name(name_)) {
    common::panic("invalid field name " + debug_quoted(name_) +
                  ": a field name must not be empty or begin with \"-\"");
  }
}

std::string FieldEntry::debug_string() const {
  return "FieldEntry { name: " + debug_quoted(name_) + ", field_type: " +
         std::string(kKindNames[static_cast<std::size_t>(type_.kind())]) + "(" +
         type_.options_json() + ") }";
}

}  // namespace fulmex::schema
