/*
 * Builds the byte form of a term and reads typed values back out of it. The from_field_ factories
 * write the five-byte header and then append value bytes, with numbers mapped so that unsigned
 * byte order matches numeric order. ValueBytes reverses this after checking the type code and, for
 * fixed-width types, the length. The header has to go in before the value, because
 * set_field_and_type stops the process once value bytes are present. JSON terms take two steps:
 * from_field_json_path writes the path, and append_json_value adds the typed leaf.
 */
#include "fulmex/src/schema/term.h"

#include <bit>
#include <cstring>

#include "fulmex/common/panic.h"

namespace fulmex::schema {

namespace {

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// Most significant byte first, so that comparing bytes from left to right compares the numbers:
// 255 ends in 00 FF and 256 in 01 00, and 256 sorts higher.
void put_be64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::optional<std::uint64_t> get_be64(std::span<const std::uint8_t> b) {
  // This length check is how the typed reads of eight-byte values reject cut or overlong input.
  if (b.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

// Precondition: exactly 4 bytes.
std::uint32_t get_be32(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

}  // namespace

std::optional<Type> type_from_code(std::uint8_t code) {
  // Every Type enumerator has to be listed here: a code left out makes ValueBytes::typ stop the
  // process on terms of that type. Code 0, held by a new term until set_field_and_type runs, is
  // rejected.
  switch (code) {
    case 's': case 'u': case 'i': case 'f': case 'o':
    case 'd': case 'h': case 'b': case 'j': case 'p':
      return static_cast<Type>(code);
    default:
      return std::nullopt;
  }
}

std::string_view type_name(Type type) {
  switch (type) {
    case Type::kStr: return "Str";
    case Type::kU64: return "U64";
    case Type::kI64: return "I64";
    case Type::kF64: return "F64";
    case Type::kBool: return "Bool";
    case Type::kDate: return "Date";
    case Type::kFacet: return "Facet";
    case Type::kBytes: return "Bytes";
    case Type::kJson: return "Json";
    case Type::kIpAddr: return "IpAddr";
  }
  return "?";
}

Type term_type_of(FieldKind kind) {
  switch (kind) {
    case FieldKind::kStr: return Type::kStr;
    case FieldKind::kU64: return Type::kU64;
    case FieldKind::kI64: return Type::kI64;
    case FieldKind::kF64: return Type::kF64;
    case FieldKind::kBool: return Type::kBool;
    case FieldKind::kDate: return Type::kDate;
    case FieldKind::kFacet: return Type::kFacet;
    case FieldKind::kBytes: return Type::kBytes;
    case FieldKind::kJsonObject: return Type::kJson;
    case FieldKind::kIpAddr: return Type::kIpAddr;
  }
  return Type::kBytes;
}

std::uint64_t f64_to_u64(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  // Non-negative doubles already order by their bits, so setting the sign bit is enough to lift
  // them above the negatives. The bits of negatives grow with magnitude, so all are inverted: 1.0
  // goes from 3FF0... to BFF0..., and -1.0 from BFF0... to 400F....
  return (bits & kSignBit) == 0 ? bits | kSignBit : ~bits;
}

double u64_to_f64(std::uint64_t v) {
  // A set top bit marks a value that was non-negative, because the forward map sets it for those
  // and the inversion clears it for negatives.
  return std::bit_cast<double>((v & kSignBit) != 0 ? v & ~kSignBit : ~v);
}

// --- ValueBytes ---

Type ValueBytes::typ() const {
  auto t = type_from_code(type_code());
  if (!t) common::panic("The term has an invalid type code");
  return *t;
}

std::optional<std::uint64_t> ValueBytes::as_u64() const {
  if (type_code() != static_cast<std::uint8_t>(Type::kU64)) return std::nullopt;
  return get_be64(value_bytes());
}

std::optional<std::int64_t> ValueBytes::as_i64() const {
  if (type_code() != static_cast<std::uint8_t>(Type::kI64)) return std::nullopt;
  auto v = get_be64(value_bytes());
  if (!v) return std::nullopt;
  return u64_to_i64(*v);
}

std::optional<double> ValueBytes::as_f64() const {
  if (type_code() != static_cast<std::uint8_t>(Type::kF64)) return std::nullopt;
  auto v = get_be64(value_bytes());
  if (!v) return std::nullopt;
  return u64_to_f64(*v);
}

std::optional<bool> ValueBytes::as_bool() const {
  if (type_code() != static_cast<std::uint8_t>(Type::kBool)) return std::nullopt;
  auto v = get_be64(value_bytes());
  if (!v) return std::nullopt;
  // Any nonzero number reads as true, not just the 1 that from_field_bool writes.
  return *v != 0;
}

std::optional<DateTime> ValueBytes::as_date() const {
  if (type_code() != static_cast<std::uint8_t>(Type::kDate)) return std::nullopt;
  auto v = get_be64(value_bytes());
  if (!v) return std::nullopt;
  return DateTime::from_timestamp_nanos(u64_to_i64(*v));
}

std::optional<std::string_view> ValueBytes::as_str() const {
  if (type_code() != static_cast<std::uint8_t>(Type::kStr)) return std::nullopt;
  // The returned view points into the borrowed bytes and must not outlive them. Facet terms have
  // already given none above, though their value is text too.
  auto b = value_bytes();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

std::optional<Ipv6Addr> ValueBytes::as_ip_addr() const {
  if (type_code() != static_cast<std::uint8_t>(Type::kIpAddr)) return std::nullopt;
  auto b = value_bytes();
  if (b.size() != 16) return std::nullopt;
  Ipv6Addr addr;
  std::memcpy(addr.octets.data(), b.data(), 16);
  return addr;
}

// --- Term ---

Term Term::with_capacity(std::size_t value_len) {
  Term t;
  t.data_.reserve(kHeaderLen + value_len);
  return t;
}

Term Term::with_bytes_and_field_and_payload(Type type, Field field,
                                            std::span<const std::uint8_t> value) {
  Term t = with_capacity(value.size());
  t.set_field_and_type(field, type);
  t.append_bytes(value);
  return t;
}

Term Term::from_serialized(std::span<const std::uint8_t> bytes) {
  // Only the length is checked. An unknown type code is accepted here and stops the process later,
  // in typ or debug_string.
  if (bytes.size() < kHeaderLen) common::panic("a serialized term needs at least 5 bytes");
  Term t;
  t.data_.assign(bytes.begin(), bytes.end());
  return t;
}

namespace {

Term be64_term(Type type, Field field, std::uint64_t v) {
  Term t = Term::with_capacity(8);
  t.set_field_and_type(field, type);
  std::vector<std::uint8_t> b;
  b.reserve(8);
  put_be64(b, v);
  t.append_bytes(b);
  return t;
}

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Term Term::from_field_u64(Field field, std::uint64_t v) { return be64_term(Type::kU64, field, v); }
Term Term::from_field_i64(Field field, std::int64_t v) {
  // -1 is stored as 7FFF... and 0 as 8000...; the raw two's complement bits would sort negatives
  // above positives.
  return be64_term(Type::kI64, field, i64_to_u64(v));
}
Term Term::from_field_f64(Field field, double v) { return be64_term(Type::kF64, field, f64_to_u64(v)); }
Term Term::from_field_bool(Field field, bool v) { return be64_term(Type::kBool, field, v ? 1 : 0); }
Term Term::from_field_date(Field field, DateTime v) {
  return be64_term(Type::kDate, field, i64_to_u64(v.into_timestamp_nanos()));
}
Term Term::from_field_text(Field field, std::string_view text) {
  return with_bytes_and_field_and_payload(Type::kStr, field, text_bytes(text));
}
Term Term::from_field_bytes(Field field, std::span<const std::uint8_t> bytes) {
  return with_bytes_and_field_and_payload(Type::kBytes, field, bytes);
}
Term Term::from_field_facet(Field field, std::string_view encoded) {
  return with_bytes_and_field_and_payload(Type::kFacet, field, text_bytes(encoded));
}
Term Term::from_field_ip_addr(Field field, const Ipv6Addr& addr) {
  return with_bytes_and_field_and_payload(Type::kIpAddr, field, addr.octets);
}
Term Term::from_field_json_path(Field field, std::string_view path) {
  // Room for the end-of-path byte plus a leaf of one type code and eight value bytes; a longer
  // leaf makes the vector grow.
  Term t = with_capacity(path.size() + 1 + 9);
  t.set_field_and_type(field, Type::kJson);
  t.append_bytes(text_bytes(path));
  t.data_.push_back(kJsonEndOfPath);
  return t;
}

void Term::set_field_and_type(Field field, Type type) {
  // The check looks at the length alone, so the header may be set again until value bytes are
  // appended, or after truncate_value_bytes.
  if (!is_empty()) common::panic("field and type can only be set on an empty term");
  const std::uint32_t id = field.field_id();
  data_[0] = static_cast<std::uint8_t>(id >> 24);
  data_[1] = static_cast<std::uint8_t>(id >> 16);
  data_[2] = static_cast<std::uint8_t>(id >> 8);
  data_[3] = static_cast<std::uint8_t>(id);
  data_[4] = static_cast<std::uint8_t>(type);
}

void Term::append_bytes(std::span<const std::uint8_t> bytes) {
  // The source must not lie inside this same term, as vector::insert does not accept a range from
  // the vector it changes.
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void Term::append_json_value(Type type, std::span<const std::uint8_t> value) {
  // For field 2, path "a" and the Str value "x", the finished term is 00 00 00 02 'j' 'a' 00 's'
  // 'x'.
  data_.push_back(static_cast<std::uint8_t>(type));
  append_bytes(value);
}

Field Term::field() const { return Field(field_id_of(data_)); }

std::uint32_t Term::field_id_of(std::span<const std::uint8_t> serialized) {
  return get_be32(serialized.first(kFieldIdLen));
}

std::optional<std::uint32_t> Term::json_path_id_of(std::span<const std::uint8_t> key) {
  // Nine bytes are needed, five of header and four of id. The type code is not checked, so the
  // caller has to know that the key is a JSON one.
  if (key.size() < kJsonLeafOffset) return std::nullopt;
  return get_be32(key.subspan(kHeaderLen, kJsonPathIdLen));
}

std::string Term::debug_string() const {
  return "Term(field=" + std::to_string(field().field_id()) + ", " + value().debug_string() + ")";
}

}  // namespace fulmex::schema
