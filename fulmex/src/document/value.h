// The value vocabulary of documents: `ReferenceValueLeaf` (a borrowed view of
// one scalar), `ReferenceValue` (a leaf, or an iterator over an array's
// elements or an object's entries) and `ValueHandle` (a value of a compact
// document or of an owned value tree, to be visited with `as_value`).
//
// Everything here borrows: the views, handles and iterators stay valid as
// long as the document or owned value they came from lives and is not
// changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "fulmex/src/document/value_addr.h"
#include "fulmex/src/schema/date_time.h"
#include "fulmex/src/schema/ip_addr.h"
#include "fulmex/tokenizer-api/pre_tokenized_string.h"

namespace fulmex::document {

using schema::DateTime;
using schema::Ipv6Addr;
using tokenizer_api::PreTokenizedString;

class CompactDoc;
class OwnedValue;
class ReferenceValue;

// The leaf kinds, in declaration order (equal to the compact-document codes).
enum class LeafKind : std::uint8_t {
  kNull, kStr, kU64, kI64, kF64, kDate, kFacet, kBytes, kIpAddr, kBool, kPreTokStr,
};

class ReferenceValueLeaf {
 public:
  static ReferenceValueLeaf null() { return ReferenceValueLeaf(V(std::in_place_index<0>)); }
  static ReferenceValueLeaf str(std::string_view s) { return ReferenceValueLeaf(V(std::in_place_index<1>, s)); }
  static ReferenceValueLeaf u64(std::uint64_t v) { return ReferenceValueLeaf(V(std::in_place_index<2>, v)); }
  static ReferenceValueLeaf i64(std::int64_t v) { return ReferenceValueLeaf(V(std::in_place_index<3>, v)); }
  static ReferenceValueLeaf f64(double v) { return ReferenceValueLeaf(V(std::in_place_index<4>, v)); }
  static ReferenceValueLeaf date(DateTime v) { return ReferenceValueLeaf(V(std::in_place_index<5>, v)); }
  // `encoded`: steps separated by 0x00.
  static ReferenceValueLeaf facet(std::string_view encoded) {
    return ReferenceValueLeaf(V(std::in_place_index<6>, encoded));
  }
  static ReferenceValueLeaf bytes(std::span<const std::uint8_t> b) {
    return ReferenceValueLeaf(V(std::in_place_index<7>, b));
  }
  static ReferenceValueLeaf ip_addr(const Ipv6Addr& a) { return ReferenceValueLeaf(V(std::in_place_index<8>, a)); }
  static ReferenceValueLeaf boolean(bool b) { return ReferenceValueLeaf(V(std::in_place_index<9>, b)); }
  static ReferenceValueLeaf pre_tok_str(PreTokenizedString p) {
    return ReferenceValueLeaf(V(std::in_place_index<10>, std::move(p)));
  }

  LeafKind kind() const { return static_cast<LeafKind>(v_.index()); }

  // Each gives the payload when the leaf is of that kind, none otherwise.
  std::optional<std::string_view> as_str() const { return get<1>(); }
  std::optional<std::uint64_t> as_u64() const { return get<2>(); }
  std::optional<std::int64_t> as_i64() const { return get<3>(); }
  std::optional<double> as_f64() const { return get<4>(); }
  std::optional<DateTime> as_date() const { return get<5>(); }
  std::optional<std::string_view> as_facet() const { return get<6>(); }
  std::optional<std::span<const std::uint8_t>> as_bytes() const { return get<7>(); }
  std::optional<Ipv6Addr> as_ip_addr() const { return get<8>(); }
  std::optional<bool> as_bool() const { return get<9>(); }
  // The held pre-tokenized text, or null; valid while this leaf lives.
  const PreTokenizedString* as_pre_tok_str() const { return std::get_if<10>(&v_); }

 private:
  using V = std::variant<std::monostate, std::string_view, std::uint64_t, std::int64_t, double,
                         DateTime, std::string_view, std::span<const std::uint8_t>, Ipv6Addr, bool,
                         PreTokenizedString>;
  explicit ReferenceValueLeaf(V v) : v_(std::move(v)) {}
  template <std::size_t I>
  std::optional<std::variant_alternative_t<I, V>> get() const {
    if (const auto* p = std::get_if<I>(&v_)) return *p;
    return std::nullopt;
  }
  V v_;
};

// --- Values of a compact document. ---

// A value of a compact document: the document and the value's address.
class CompactDocValue {
 public:
  CompactDocValue(const CompactDoc& doc, ValueAddr addr) : doc_(&doc), addr_(addr) {}

  ValueAddr addr() const { return addr_; }
  // Decodes the value from the document's node data. Node data that does not
  // match its address was broken by the engine itself and stops the process.
  ReferenceValue as_value() const;
  // The bytes of a Bytes value, without building the value; none for a
  // value of any other kind.
  std::optional<std::span<const std::uint8_t>> bytes_if_bytes() const;

 private:
  const CompactDoc* doc_;
  ValueAddr addr_;
};

// The elements of an array body; an unreadable address ends the iteration.
class CompactDocArrayIter {
 public:
  CompactDocArrayIter(const CompactDoc& doc, std::span<const std::uint8_t> body)
      : doc_(&doc), rest_(body) {}
  std::optional<CompactDocValue> next();

 private:
  const CompactDoc* doc_;
  std::span<const std::uint8_t> rest_;
};

// The (key, value) entries of an object body; the key is the string node
// that the key address points at. An unreadable address ends the iteration.
class CompactDocObjectIter {
 public:
  CompactDocObjectIter(const CompactDoc& doc, std::span<const std::uint8_t> body)
      : doc_(&doc), rest_(body) {}
  std::optional<std::pair<std::string_view, CompactDocValue>> next();

 private:
  const CompactDoc* doc_;
  std::span<const std::uint8_t> rest_;
};

// --- Values of either source. ---

class ValueHandle {
 public:
  ValueHandle(const OwnedValue& v) : v_(&v) {}  // NOLINT(google-explicit-constructor)
  ValueHandle(CompactDocValue v) : v_(v) {}     // NOLINT(google-explicit-constructor)

  ReferenceValue as_value() const;

 private:
  std::variant<const OwnedValue*, CompactDocValue> v_;
};

class ArrayIter {
 public:
  // Over owned elements [begin, end).
  ArrayIter(const OwnedValue* begin, const OwnedValue* end) : v_(Owned{begin, end}) {}
  explicit ArrayIter(CompactDocArrayIter it) : v_(it) {}

  std::optional<ValueHandle> next();

 private:
  struct Owned {
    const OwnedValue* cur;
    const OwnedValue* end;
  };
  std::variant<Owned, CompactDocArrayIter> v_;
};

class ObjectIter {
 public:
  using OwnedEntry = std::pair<std::string, OwnedValue>;
  ObjectIter(const OwnedEntry* begin, const OwnedEntry* end) : v_(Owned{begin, end}) {}
  explicit ObjectIter(CompactDocObjectIter it) : v_(it) {}

  std::optional<std::pair<std::string_view, ValueHandle>> next();

 private:
  struct Owned {
    const OwnedEntry* cur;
    const OwnedEntry* end;
  };
  std::variant<Owned, CompactDocObjectIter> v_;
};

class ReferenceValue {
 public:
  enum class Kind { kLeaf, kArray, kObject };

  ReferenceValue(ReferenceValueLeaf leaf) : v_(std::move(leaf)) {}  // NOLINT
  ReferenceValue(ArrayIter it) : v_(std::move(it)) {}                // NOLINT
  ReferenceValue(ObjectIter it) : v_(std::move(it)) {}               // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The leaf, or null for a container; valid while this value lives.
  const ReferenceValueLeaf* as_leaf() const { return std::get_if<0>(&v_); }
  // The iterators, or null for another kind; valid while this value lives.
  ArrayIter* as_array() { return std::get_if<1>(&v_); }
  ObjectIter* as_object() { return std::get_if<2>(&v_); }

 private:
  std::variant<ReferenceValueLeaf, ArrayIter, ObjectIter> v_;
};

}  // namespace fulmex::document
