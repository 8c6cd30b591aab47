// `FieldType`: a field's kind together with that kind's options record, and
// `FieldEntry`: one named field of a schema.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fulmex/src/schema/options.h"

namespace fulmex::schema {

// The ten kinds, in declaration order (the variant index of `FieldType`).
enum class FieldKind : std::uint8_t {
  kStr, kU64, kI64, kF64, kBool, kDate, kFacet, kBytes, kJsonObject, kIpAddr,
};

inline constexpr std::size_t kNumFieldKinds = 10;

// The tag of the JSON form: "text", "u64", ..., "ip_addr".
std::string_view field_kind_tag(FieldKind kind);
// Every tag, in kind order.
const std::array<std::string_view, kNumFieldKinds>& field_kind_tags();

class FieldType {
 public:
  static FieldType str(TextOptions o) { return FieldType(V(std::in_place_index<0>, std::move(o))); }
  static FieldType u64(NumericOptions o) { return FieldType(V(std::in_place_index<1>, o)); }
  static FieldType i64(NumericOptions o) { return FieldType(V(std::in_place_index<2>, o)); }
  static FieldType f64(NumericOptions o) { return FieldType(V(std::in_place_index<3>, o)); }
  static FieldType boolean(NumericOptions o) { return FieldType(V(std::in_place_index<4>, o)); }
  static FieldType date(DateOptions o) { return FieldType(V(std::in_place_index<5>, o)); }
  static FieldType facet(FacetOptions o) { return FieldType(V(std::in_place_index<6>, o)); }
  static FieldType bytes(BytesOptions o) { return FieldType(V(std::in_place_index<7>, o)); }
  static FieldType json_object(JsonObjectOptions o) {
    return FieldType(V(std::in_place_index<8>, std::move(o)));
  }
  static FieldType ip_addr(IpAddrOptions o) { return FieldType(V(std::in_place_index<9>, o)); }

  FieldKind kind() const { return static_cast<FieldKind>(v_.index()); }

  // The options record of the kind; null when the field is of another kind.
  // Pointers are valid while this value lives and is not assigned to.
  const TextOptions* text_options() const { return std::get_if<0>(&v_); }
  // For u64, i64, f64 and bool.
  const NumericOptions* numeric_options() const;
  const DateOptions* date_options() const { return std::get_if<5>(&v_); }
  const FacetOptions* facet_options() const { return std::get_if<6>(&v_); }
  const BytesOptions* bytes_options() const { return std::get_if<7>(&v_); }
  const JsonObjectOptions* json_object_options() const { return std::get_if<8>(&v_); }
  const IpAddrOptions* ip_addr_options() const { return std::get_if<9>(&v_); }

  // Derived facts: what the indexing side does with the field's values.
  bool is_indexed() const;
  bool has_fieldnorms() const;
  bool is_stored() const;
  bool is_fast() const;
  // The analyzer that cuts the field's values into index tokens: the
  // indexing's tokenizer for indexed text and JSON fields, none otherwise.
  std::optional<std::string_view> index_tokenizer() const;

  // The options record written as its JSON object (options_json.h).
  std::string options_json() const;

  friend bool operator==(const FieldType&, const FieldType&) = default;

 private:
  using V = std::variant<TextOptions, NumericOptions, NumericOptions, NumericOptions,
                         NumericOptions, DateOptions, FacetOptions, BytesOptions,
                         JsonObjectOptions, IpAddrOptions>;
  explicit FieldType(V v) : v_(std::move(v)) {}
  V v_;
};

// A valid field name is not empty and does not begin with "-".
bool is_valid_field_name(std::string_view name);

class FieldEntry {
 public:
  // Precondition: `is_valid_field_name(name)`; a caller that breaks it stops
  // the process (names come from code, or are checked by the schema reader).
  FieldEntry(std::string name, FieldType field_type);

  static FieldEntry new_text(std::string name, TextOptions o) { return {std::move(name), FieldType::str(std::move(o))}; }
  static FieldEntry new_u64(std::string name, NumericOptions o) { return {std::move(name), FieldType::u64(o)}; }
  static FieldEntry new_i64(std::string name, NumericOptions o) { return {std::move(name), FieldType::i64(o)}; }
  static FieldEntry new_f64(std::string name, NumericOptions o) { return {std::move(name), FieldType::f64(o)}; }
  static FieldEntry new_bool(std::string name, NumericOptions o) { return {std::move(name), FieldType::boolean(o)}; }
  static FieldEntry new_date(std::string name, DateOptions o) { return {std::move(name), FieldType::date(o)}; }
  static FieldEntry new_facet(std::string name, FacetOptions o) { return {std::move(name), FieldType::facet(o)}; }
  static FieldEntry new_bytes(std::string name, BytesOptions o) { return {std::move(name), FieldType::bytes(o)}; }
  static FieldEntry new_json(std::string name, JsonObjectOptions o) { return {std::move(name), FieldType::json_object(std::move(o))}; }
  static FieldEntry new_ip_addr(std::string name, IpAddrOptions o) { return {std::move(name), FieldType::ip_addr(o)}; }

  const std::string& name() const { return name_; }
  const FieldType& field_type() const { return type_; }

  bool is_indexed() const { return type_.is_indexed(); }
  bool has_fieldnorms() const { return type_.has_fieldnorms(); }
  bool is_stored() const { return type_.is_stored(); }
  bool is_fast() const { return type_.is_fast(); }

  // FieldEntry { name: "a", field_type: U64({"indexed":true,...}) }
  std::string debug_string() const;

  friend bool operator==(const FieldEntry&, const FieldEntry&) = default;

 private:
  std::string name_;
  FieldType type_;
};

}  // namespace fulmex::schema
