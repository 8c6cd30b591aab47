/*
 * Builds a document by appending the bytes of each value to one buffer and recording where they
 * start. The typed adds wrap their argument in a leaf and go through add_entry, which checks the
 * field id, lets add_value_leaf store the payload and then appends an entry with the type code and
 * address. Addresses are offsets, not pointers, so they survive a reallocation of the buffer. Null
 * and bool put nothing in the buffer; the entry alone describes them.
 */
#include "fulmex/src/document/compact_doc.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "fulmex/common/little_endian.h"
#include "fulmex/common/panic.h"
#include "fulmex/common/vint.h"

namespace fulmex::document {

namespace {

// These two checks stop the build if either enum is renumbered alone at the kinds they name.
static_assert(static_cast<int>(LeafKind::kPreTokStr) ==
              static_cast<int>(CompactDocTypeCode::kPreTokStr));
static_assert(static_cast<int>(LeafKind::kBool) == static_cast<int>(CompactDocTypeCode::kBool));

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// IPv6 addresses are stored as the u128 of their octets, little-endian: the
// octets in reverse order.
void ip_to_le(const Ipv6Addr& a, std::uint8_t out[16]) {
  for (std::size_t i = 0; i < 16; ++i) out[i] = a.octets[15 - i];
}

}  // namespace

CompactDoc::CompactDoc() {
  node_data_.reserve(256);
  field_values_.reserve(4);
}

// The size before the insert is the index of the first new byte, hence the offset. No length is
// stored, as the type code implies 8 or 16 bytes. Offsets have 32 bits, so the buffer must stay
// below 2^32 bytes.
std::uint32_t CompactDoc::append_fixed(const void* bytes, std::size_t len) {
  const auto offset = static_cast<std::uint32_t>(node_data_.size());
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  node_data_.insert(node_data_.end(), p, p + len);
  return offset;
}

// The input must not point into this document's own node data, because the reserve below may move
// that buffer before the bytes are copied.
std::uint32_t CompactDoc::write_bytes_into(std::span<const std::uint8_t> bytes) {
  const auto offset = static_cast<std::uint32_t>(node_data_.size());
  // A vector given a range larger than itself grows to fit it exactly, and
  // the next small value then doubles that room: a row's 4 MiB text followed
  // by its 8-byte key held 8 MiB while it waited for the index writer. Room
  // for a few more values after a large one keeps the document near its
  // size; smaller ones grow as before.
  constexpr std::size_t kRoomAfterLargeValue = 256;
  // Five bytes is the most a 32-bit VInt takes, at seven bits per byte.
  const std::size_t need = node_data_.size() + 5 + bytes.size();
  if (need > node_data_.capacity()) {
    // A 4 MiB value in an empty document needs 4,194,309 bytes and reserves 4,194,565, so an
    // 8-byte key still fits. With 1,000 of 1,024 bytes used, a 100-byte value needs 1,105, and
    // doubling to 2,048 wins.
    node_data_.reserve(std::max(2 * node_data_.capacity(), need + kRoomAfterLargeValue));
  }
  common::VInt::serialize_into_vec(static_cast<std::uint32_t>(bytes.size()), node_data_);
  node_data_.insert(node_data_.end(), bytes.begin(), bytes.end());
  return offset;
}

ValueAddr CompactDoc::add_value_leaf(const ReferenceValueLeaf& leaf) {
  using C = CompactDocTypeCode;
  std::uint8_t le[16];
  switch (leaf.kind()) {
    case LeafKind::kNull: return {C::kNull, 0};
    // The payload is the value itself, not an offset.
    case LeafKind::kBool: return {C::kBool, *leaf.as_bool() ? 1u : 0u};
    case LeafKind::kU64:
      common::store_le64(le, *leaf.as_u64());
      return {C::kU64, append_fixed(le, 8)};
    case LeafKind::kI64:
      common::store_le64(le, static_cast<std::uint64_t>(*leaf.as_i64()));
      return {C::kI64, append_fixed(le, 8)};
    case LeafKind::kF64:
      // Raw IEEE bits, unlike the order-mapped form of the document store: 1.0 ends in 0xF0 0x3F
      // here and in 0xF0 0xBF there.
      common::store_le64(le, std::bit_cast<std::uint64_t>(*leaf.as_f64()));
      return {C::kF64, append_fixed(le, 8)};
    case LeafKind::kDate:
      common::store_le64(le, static_cast<std::uint64_t>(leaf.as_date()->into_timestamp_nanos()));
      return {C::kDate, append_fixed(le, 8)};
    case LeafKind::kIpAddr:
      ip_to_le(*leaf.as_ip_addr(), le);
      return {C::kIpAddr, append_fixed(le, 16)};
    case LeafKind::kStr: return {C::kStr, write_bytes_into(as_bytes(*leaf.as_str()))};
    case LeafKind::kFacet: return {C::kFacet, write_bytes_into(as_bytes(*leaf.as_facet()))};
    case LeafKind::kBytes: return {C::kBytes, write_bytes_into(*leaf.as_bytes())};
    case LeafKind::kPreTokStr: {
      // The JSON must live in a named string, since as_bytes only views it until write_bytes_into
      // has copied it.
      const std::string json = tokenizer_api::pre_tokenized_string_to_json(*leaf.as_pre_tok_str());
      return {C::kPreTokStr, write_bytes_into(as_bytes(json))};
    }
  }
  common::panic("unknown leaf kind");
}

Result<void> CompactDoc::add_entry(Field field, const ReferenceValueLeaf& leaf) {
  // Checked before anything is stored, so a refused add leaves neither node bytes nor an entry:
  // 65535 passes, 65536 fails.
  if (field.field_id() > kMaxCompactDocFieldId) {
    return FulmexError::invalid_argument(
        fmt::format("Only field ids up to {} (the largest unsigned 16-bit value) are supported, "
                    "got field id {}",
                    kMaxCompactDocFieldId, field.field_id()));
  }
  // The value goes in first because the entry needs its address. The narrowing to 16 bits below
  // loses nothing after the check above.
  const ValueAddr addr = add_value_leaf(leaf);
  field_values_.push_back(Entry{static_cast<std::uint16_t>(field.field_id()),
                                static_cast<std::uint8_t>(addr.type_code), addr.payload});
  return {};
}

Result<void> CompactDoc::add_u64(Field f, std::uint64_t v) { return add_entry(f, ReferenceValueLeaf::u64(v)); }
Result<void> CompactDoc::add_i64(Field f, std::int64_t v) { return add_entry(f, ReferenceValueLeaf::i64(v)); }
Result<void> CompactDoc::add_f64(Field f, double v) { return add_entry(f, ReferenceValueLeaf::f64(v)); }
Result<void> CompactDoc::add_bool(Field f, bool v) { return add_entry(f, ReferenceValueLeaf::boolean(v)); }
Result<void> CompactDoc::add_date(Field f, DateTime v) { return add_entry(f, ReferenceValueLeaf::date(v)); }
// The text is copied into the node data before the call returns, so the caller's buffer need not
// outlive it. The same holds for bytes and facets.
Result<void> CompactDoc::add_text(Field f, std::string_view t) { return add_entry(f, ReferenceValueLeaf::str(t)); }
Result<void> CompactDoc::add_bytes(Field f, std::span<const std::uint8_t> b) {
  return add_entry(f, ReferenceValueLeaf::bytes(b));
}
Result<void> CompactDoc::add_facet(Field f, std::string_view e) { return add_entry(f, ReferenceValueLeaf::facet(e)); }
Result<void> CompactDoc::add_ip_addr(Field f, const Ipv6Addr& a) {
  return add_entry(f, ReferenceValueLeaf::ip_addr(a));
}
Result<void> CompactDoc::add_pre_tokenized_text(Field f, PreTokenizedString p) {
  return add_entry(f, ReferenceValueLeaf::pre_tok_str(std::move(p)));
}
Result<void> CompactDoc::add_leaf(Field f, const ReferenceValueLeaf& leaf) { return add_entry(f, leaf); }

}  // namespace fulmex::document
