// `Term`: one field together with one typed value, held as one byte string
// whose unsigned byte order is the order of the values (for terms of the
// same field and type). Byte layout: docs/formats/engine-term.md.
//
//   bytes 0..4  field id, u32 big-endian
//   byte  4     type code (`Type`, one ASCII character)
//   bytes 5..   value bytes, encoded by type
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fulmex/src/schema/date_time.h"
#include "fulmex/src/schema/field.h"
#include "fulmex/src/schema/field_type.h"
#include "fulmex/src/schema/ip_addr.h"

namespace fulmex::schema {

// The term type characters. Not to be confused with the value codes of a
// compact document or of the document store, which number kinds otherwise.
enum class Type : std::uint8_t {
  kStr = 's',
  kU64 = 'u',
  kI64 = 'i',
  kF64 = 'f',
  kBool = 'o',
  kDate = 'd',
  kFacet = 'h',
  kBytes = 'b',
  kJson = 'j',
  kIpAddr = 'p',
};

// The type of a code byte; none for a byte outside the table.
std::optional<Type> type_from_code(std::uint8_t code);
// The debug name: "Str", "U64", "I64", "F64", "Bool", "Date", "Facet",
// "Bytes", "Json", "IpAddr".
std::string_view type_name(Type type);
// The type of the terms of a field kind.
Type term_type_of(FieldKind kind);

// Ends the path inside the value of a JSON term.
inline constexpr std::uint8_t kJsonEndOfPath = 0x00;
// Separates the segments of a JSON path.
inline constexpr char kJsonPathSegmentSep = '\x01';

// Order-preserving maps to u64 (unsigned order = numeric order) and back.
constexpr std::uint64_t i64_to_u64(std::int64_t v) {
  return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
}
constexpr std::int64_t u64_to_i64(std::uint64_t v) {
  return static_cast<std::int64_t>(v ^ (std::uint64_t{1} << 63));
}
// Negative numbers sort before -0.0, before +0.0, before positive numbers;
// NaNs with the sign bit clear sort above +inf, with it set below -inf.
std::uint64_t f64_to_u64(double v);
double u64_to_f64(std::uint64_t v);

// A read-only view of a type code followed by value bytes: bytes 4.. of a
// term, or the value part of a JSON term. Borrows the bytes it was made from.
class ValueBytes {
 public:
  // Precondition: `bytes` is not empty (it holds at least the type code).
  explicit ValueBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t type_code() const { return bytes_[0]; }
  // The decoded type; an unknown code stops the process with "The term has
  // an invalid type code" (no operation of this system builds one).
  Type typ() const;
  std::span<const std::uint8_t> value_bytes() const { return bytes_.subspan(1); }
  std::span<const std::uint8_t> as_slice() const { return bytes_; }

  // Typed reads; none when the type differs or the length is wrong.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  std::optional<bool> as_bool() const;
  std::optional<DateTime> as_date() const;
  std::optional<std::string_view> as_str() const;  // not checked for UTF-8
  std::optional<Ipv6Addr> as_ip_addr() const;

  // "type=U64, 1"; nothing after ", " when the bytes do not decode.
  std::string debug_string() const;

 private:
  std::span<const std::uint8_t> bytes_;
};

class Term {
 public:
  // The header: the field id, then the type code.
  static constexpr std::size_t kFieldIdLen = 4;
  static constexpr std::size_t kHeaderLen = kFieldIdLen + 1;
  // While a JSON term sits in the indexing term table, its key holds the
  // unordered id of its path (u32 big-endian) right after the header, in
  // place of the path text, then the leaf's type code and value bytes
  // (core/json_utils/json_indexer.h writes it; the segment writer reads it).
  static constexpr std::size_t kJsonPathIdLen = 4;
  static constexpr std::size_t kJsonLeafOffset = kHeaderLen + kJsonPathIdLen;

  // The field id of the term bytes `serialized` (a stored term or a term
  // table key). Precondition: at least kFieldIdLen bytes.
  static std::uint32_t field_id_of(std::span<const std::uint8_t> serialized);
  // The unordered path id of a JSON term table key; none when the key is
  // shorter than kJsonLeafOffset.
  static std::optional<std::uint32_t> json_path_id_of(std::span<const std::uint8_t> key);

  // An empty term (field 0, type code 0) with room for `value_len` more bytes.
  static Term with_capacity(std::size_t value_len);
  // Field, type and value bytes.
  static Term with_bytes_and_field_and_payload(Type type, Field field,
                                               std::span<const std::uint8_t> value);
  // The whole byte string of a term as stored. Precondition: at least
  // kHeaderLen bytes.
  static Term from_serialized(std::span<const std::uint8_t> bytes);

  static Term from_field_u64(Field field, std::uint64_t v);
  static Term from_field_i64(Field field, std::int64_t v);
  static Term from_field_f64(Field field, double v);
  static Term from_field_bool(Field field, bool v);
  static Term from_field_date(Field field, DateTime v);
  static Term from_field_text(Field field, std::string_view text);
  static Term from_field_bytes(Field field, std::span<const std::uint8_t> bytes);
  // `encoded` is a facet's encoded text (steps separated by 0x00).
  static Term from_field_facet(Field field, std::string_view encoded);
  static Term from_field_ip_addr(Field field, const Ipv6Addr& addr);
  // A JSON term up to its value: the path (segments joined by 0x01, built by
  // JsonPathWriter) and the end-of-path byte; append the value with
  // `append_json_value`.
  static Term from_field_json_path(Field field, std::string_view path);

  // Sets field and type. Precondition: the term is empty (no value bytes);
  // otherwise the process stops.
  void set_field_and_type(Field field, Type type);
  // Appends raw value bytes.
  void append_bytes(std::span<const std::uint8_t> bytes);
  // Appends a complete typed value (type code, then value bytes), as a JSON
  // term's value.
  void append_json_value(Type type, std::span<const std::uint8_t> value);
  // Drops the value bytes, keeping field and type.
  void truncate_value_bytes() { data_.resize(kHeaderLen); }

  Field field() const;
  std::uint8_t type_code() const { return data_[4]; }
  // Stops the process on a code outside the table (see ValueBytes::typ).
  Type typ() const { return value().typ(); }
  bool is_empty() const { return data_.size() == kHeaderLen; }

  // Views valid until the term is changed or dropped.
  std::span<const std::uint8_t> value_bytes() const {
    return std::span<const std::uint8_t>(data_).subspan(kHeaderLen);
  }
  ValueBytes value() const { return ValueBytes(std::span<const std::uint8_t>(data_).subspan(4)); }
  std::span<const std::uint8_t> serialized_term() const { return data_; }

  // "Term(field=3, type=Bytes, [1, 2])".
  std::string debug_string() const;

  friend bool operator==(const Term&, const Term&) = default;
  friend auto operator<=>(const Term& a, const Term& b) { return a.data_ <=> b.data_; }

 private:
  Term() : data_(kHeaderLen, 0) {}
  std::vector<std::uint8_t> data_;
};

}  // namespace fulmex::schema
