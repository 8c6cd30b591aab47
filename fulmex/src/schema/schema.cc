/*
 * Numbers fields by their position and keeps a name map in step with that list. SchemaBuilder
 * fills both, build moves them into one shared InnerSchema, and Schema only reads them from then
 * on. An unknown name comes back as an error, while a field number out of range panics.
 */
#include "fulmex/src/schema/schema.h"

#include <fmt/format.h>

#include "fulmex/common/panic.h"
#include "fulmex/src/error/debug_text.h"

namespace fulmex::schema {

Schema::Schema() : inner_(std::make_shared<const InnerSchema>()) {}

Result<Field> Schema::get_field(std::string_view name) const {
  auto it = inner_->fields_map.find(name);
  if (it == inner_->fields_map.end()) return FulmexError::field_not_found(std::string(name));
  return it->second;
}

const FieldEntry& Schema::get_field_entry(Field field) const {
  if (field.field_id() >= inner_->fields.size()) {
    common::panic(fmt::format("{} is not a field of this schema ({} fields)", field.debug_string(),
                              inner_->fields.size()));
  }
  return inner_->fields[field.field_id()];
}

std::string Schema::debug_string() const {
  std::string out = "Schema { inner: InnerSchema { fields: [";
  for (std::size_t i = 0; i < inner_->fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += inner_->fields[i].debug_string();
  }
  // The map is printed in field order, not hash order, so that two prints of
  // equal schemas are equal texts.
  out += "], fields_map: {";
  for (std::size_t i = 0; i < inner_->fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(inner_->fields[i].name()) + ": " +
           Field(static_cast<std::uint32_t>(i)).debug_string();
  }
  out += "} } }";
  return out;
}

bool operator==(const Schema& a, const Schema& b) {
  // Copies share one pointer and compare equal at once. The map is not compared because it follows
  // from the entries.
  return a.inner_ == b.inner_ || a.inner_->fields == b.inner_->fields;
}

vorn::base::Result<Field> SchemaBuilder::add_field(FieldEntry entry) {
  const Field field(static_cast<std::uint32_t>(fields_.size()));
  // try_emplace changes nothing when the name exists, so a refused entry alters neither container.
  // The name is copied here, before the entry is moved into the list.
  auto [it, inserted] = fields_map_.try_emplace(entry.name(), field);
  if (!inserted) {
    return vorn::base::Error(vorn::base::ErrorKind::kInvalidInput,
                             "Field already exists in schema " + entry.name());
  }
  fields_.push_back(std::move(entry));
  return field;
}

Schema SchemaBuilder::build() && {
  auto inner = std::make_shared<InnerSchema>();
  inner->fields = std::move(fields_);
  inner->fields_map = std::move(fields_map_);
  // A moved-from container has an unspecified state; clearing makes the builder empty for certain.
  fields_.clear();
  fields_map_.clear();
  return Schema(std::move(inner));
}

}  // namespace fulmex::schema
