// `OwnedValue`: an owned value tree (scalars, arrays, objects with entries in
// insertion order), visited through the same `ReferenceValue` interface as
// the values of a compact document.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fulmex/src/document/value.h"
#include "fulmex/src/schema/facet.h"

namespace fulmex::document {

class OwnedValue {
 public:
  using Array = std::vector<OwnedValue>;
  using Object = std::vector<std::pair<std::string, OwnedValue>>;

  // Kinds in declaration order.
  enum class Kind {
    kNull, kStr, kPreTokStr, kU64, kI64, kF64, kBool, kDate, kFacet, kBytes, kArray, kObject, kIpAddr,
  };

  OwnedValue() = default;  // Null
  static OwnedValue str(std::string s) { return OwnedValue(V(std::in_place_index<1>, std::move(s))); }
  static OwnedValue pre_tok_str(PreTokenizedString v) {
    return OwnedValue(V(std::in_place_index<2>, std::move(v)));
  }
  static OwnedValue u64(std::uint64_t v) { return OwnedValue(V(std::in_place_index<3>, v)); }
  static OwnedValue i64(std::int64_t v) { return OwnedValue(V(std::in_place_index<4>, v)); }
  static OwnedValue f64(double v) { return OwnedValue(V(std::in_place_index<5>, v)); }
  static OwnedValue boolean(bool v) { return OwnedValue(V(std::in_place_index<6>, v)); }
  static OwnedValue date(DateTime v) { return OwnedValue(V(std::in_place_index<7>, v)); }
  static OwnedValue facet(schema::Facet v) { return OwnedValue(V(std::in_place_index<8>, std::move(v))); }
  static OwnedValue bytes(std::vector<std::uint8_t> v) {
    return OwnedValue(V(std::in_place_index<9>, std::move(v)));
  }
  static OwnedValue array(Array v) { return OwnedValue(V(std::in_place_index<10>, std::move(v))); }
  static OwnedValue object(Object v) { return OwnedValue(V(std::in_place_index<11>, std::move(v))); }
  static OwnedValue ip_addr(const Ipv6Addr& v) { return OwnedValue(V(std::in_place_index<12>, v)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // A scalar as the leaf of the same name (a facet as its encoded text, a
  // pre-tokenized text as a copy), an
  // array or object as an iterator over its contents. Borrows this value.
  ReferenceValue as_value() const;

  friend bool operator==(const OwnedValue&, const OwnedValue&) = default;

 private:
  using V = std::variant<std::monostate, std::string, PreTokenizedString, std::uint64_t, std::int64_t, double, bool,
                         DateTime, schema::Facet, std::vector<std::uint8_t>, Array, Object, Ipv6Addr>;
  explicit OwnedValue(V v) : v_(std::move(v)) {}
  V v_;
};

}  // namespace fulmex::document
