// `Schema`: the fixed, shared list of fields of one index, and
// `SchemaBuilder`, which collects the fields before the index is created.
//
// A `Field` is the position of its entry in the list. A schema never changes
// once built; copies share one immutable content, so any number of threads
// read it without locking. JSON form: schema_json.h.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/schema/field.h"
#include "fulmex/src/schema/field_type.h"

namespace fulmex::schema {

// Hashes names so that a string_view finds a string key without a copy.
struct FieldNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

using FieldsMap = std::unordered_map<std::string, Field, FieldNameHash, std::equal_to<>>;

struct InnerSchema {
  std::vector<FieldEntry> fields;
  // Exactly one key per entry: its name, mapped to its position in `fields`.
  FieldsMap fields_map;
};

class Schema {
 public:
  // An empty schema.
  Schema();

  // The field of that exact (case-sensitive) name, or FieldNotFound.
  Result<Field> get_field(std::string_view name) const;
  // The entry of a field. Precondition: `field` was handed out by this
  // schema (a larger number stops the process). Valid while the schema lives.
  const FieldEntry& get_field_entry(Field field) const;
  // The field's name; valid while the schema lives.
  const std::string& get_field_name(Field field) const { return get_field_entry(field).name(); }

  // All entries in `Field` order; valid while the schema lives.
  std::span<const FieldEntry> fields() const { return inner_->fields; }
  std::size_t num_fields() const { return inner_->fields.size(); }
  // Calls `fn(Field, const FieldEntry&)` for every entry, in `Field` order.
  template <typename Fn>
  void for_each_field(Fn&& fn) const {
    for (std::size_t i = 0; i < inner_->fields.size(); ++i) {
      fn(Field(static_cast<std::uint32_t>(i)), inner_->fields[i]);
    }
  }

  // Schema { inner: InnerSchema { fields: [...], fields_map: {...} } }
  std::string debug_string() const;

  // Same entries in the same order, with equal kinds and options.
  friend bool operator==(const Schema& a, const Schema& b);

 private:
  friend class SchemaBuilder;
  explicit Schema(std::shared_ptr<const InnerSchema> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const InnerSchema> inner_;
};

class SchemaBuilder {
 public:
  SchemaBuilder() = default;

  // Appends the entry and returns its field number (the current count). A
  // name already present fails with "Field already exists in schema {name}"
  // and leaves the builder as it was.
  vorn::base::Result<Field> add_field(FieldEntry entry);

  // Convenience forms of `add_field` per kind.
  vorn::base::Result<Field> add_text_field(std::string name, TextOptions o) {
    return add_field(FieldEntry::new_text(std::move(name), std::move(o)));
  }
  vorn::base::Result<Field> add_u64_field(std::string name, NumericOptions o) {
    return add_field(FieldEntry::new_u64(std::move(name), o));
  }
  vorn::base::Result<Field> add_i64_field(std::string name, NumericOptions o) {
    return add_field(FieldEntry::new_i64(std::move(name), o));
  }
  vorn::base::Result<Field> add_bytes_field(std::string name, BytesOptions o) {
    return add_field(FieldEntry::new_bytes(std::move(name), o));
  }

  std::size_t num_fields() const { return fields_.size(); }

  // Moves the fields into a new shared schema; the builder is left empty.
  Schema build() &&;

 private:
  std::vector<FieldEntry> fields_;
  FieldsMap fields_map_;
};

}  // namespace fulmex::schema
