// The read side of a compact document: decoding values at their addresses.
// The node data was written by this document itself, so a mismatch is a bug
// of ours and stops the process; only the iterators treat an unreadable
// address as the end.
#include <cstring>

#include "fulmex/common/little_endian.h"
#include "fulmex/common/panic.h"
#include "fulmex/common/vint.h"
#include "fulmex/src/document/compact_doc.h"
#include "fulmex/src/document/owned_value.h"

namespace fulmex::document {

namespace {

// Tests the offset before subtracting, since the unsigned difference would wrap for an offset past
// the end. With 10 bytes of data, offset 8 and length 4, only 2 bytes remain and the process
// stops; offset 10 with length 0 passes and gives an empty span.
std::span<const std::uint8_t> node_at(const CompactDoc& doc, std::uint32_t offset, std::size_t len) {
  auto data = doc.node_data();
  if (offset > data.size() || data.size() - offset < len) {
    common::panic("Corrupted data. A value address points past the node data");
  }
  return data.subspan(offset, len);
}

std::uint64_t read_le64(const CompactDoc& doc, std::uint32_t offset) {
  return common::load_le64(node_at(doc, offset, 8).data());
}

// The bytes of a length-prefixed node.
std::span<const std::uint8_t> read_len_prefixed(const CompactDoc& doc, std::uint32_t offset) {
  (void)node_at(doc, offset, 0);
  // The zero-length check above makes this subspan valid: an offset beyond the data would
  // otherwise be undefined behaviour.
  const auto rest = doc.node_data().subspan(offset);
  const auto [len, num_bytes] = common::VInt::decode_u32(rest);
  // The contents start after the prefix and go through the bounds check again, because the decoded
  // length is itself data. A length of 5 in one byte at offset 20 yields bytes 21 to 25.
  return node_at(doc, static_cast<std::uint32_t>(offset + num_bytes), len);
}

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

ReferenceValue CompactDocValue::as_value() const {
  using C = CompactDocTypeCode;
  const CompactDoc& doc = *doc_;
  // The payload is the value itself for a Bool, is ignored for a Null, and is an offset into the
  // node data for all other codes.
  const std::uint32_t p = addr_.payload;
  switch (addr_.type_code) {
    case C::kNull: return ReferenceValueLeaf::null();
    case C::kBool: return ReferenceValueLeaf::boolean(p != 0);
    case C::kU64: return ReferenceValueLeaf::u64(read_le64(doc, p));
    case C::kI64: return ReferenceValueLeaf::i64(static_cast<std::int64_t>(read_le64(doc, p)));
    // Reinterprets the 64 stored bits, so the double comes back exactly; a numeric conversion
    // would change it.
    case C::kF64: return ReferenceValueLeaf::f64(std::bit_cast<double>(read_le64(doc, p)));
    case C::kDate:
      return ReferenceValueLeaf::date(
          DateTime::from_timestamp_nanos(static_cast<std::int64_t>(read_le64(doc, p))));
    case C::kIpAddr: {
      const auto le = node_at(doc, p, 16);
      Ipv6Addr a;
      // The node holds the address with its lowest byte first, while octets run from the highest.
      // For ::1 the node starts with 01, which lands in octets[15].
      for (std::size_t i = 0; i < 16; ++i) a.octets[i] = le[15 - i];
      return ReferenceValueLeaf::ip_addr(a);
    }
    case C::kStr: return ReferenceValueLeaf::str(as_text(read_len_prefixed(doc, p)));
    case C::kFacet: return ReferenceValueLeaf::facet(as_text(read_len_prefixed(doc, p)));
    case C::kBytes: return ReferenceValueLeaf::bytes(read_len_prefixed(doc, p));
    case C::kPreTokStr: {
      // The JSON is parsed anew on each call, and the leaf owns the result instead of borrowing
      // node data as text and bytes leaves do.
      auto parsed = tokenizer_api::pre_tokenized_string_from_json(as_text(read_len_prefixed(doc, p)));
      if (!parsed.ok()) common::panic("Failed to parse string data as PreTokenizedString.");
      return ReferenceValueLeaf::pre_tok_str(std::move(parsed).value());
    }
    // No entry is decoded here: the body is a run of serialized addresses, and the iterator keeps
    // the document to resolve them later.
    case C::kObject: return ObjectIter(CompactDocObjectIter(doc, read_len_prefixed(doc, p)));
    case C::kArray: return ArrayIter(CompactDocArrayIter(doc, read_len_prefixed(doc, p)));
  }
  common::panic("Corrupted data. Unknown value type code");
}

std::optional<std::span<const std::uint8_t>> CompactDocValue::bytes_if_bytes() const {
  // The kind must be tested first, as another kind's payload may not be the offset of a
  // length-prefixed node.
  if (addr_.type_code != CompactDocTypeCode::kBytes) return std::nullopt;
  return read_len_prefixed(*doc_, addr_.payload);
}

std::optional<CompactDocValue> CompactDocArrayIter::next() {
  if (rest_.empty()) return std::nullopt;
  auto addr = ValueAddr::deserialize(rest_);
  if (!addr.ok()) {
    // A failed read leaves rest_ where it was; emptying it makes the end final, so later calls
    // don't parse the same bytes again.
    rest_ = {};
    return std::nullopt;
  }
  return CompactDocValue(*doc_, *addr);
}

std::optional<std::pair<std::string_view, CompactDocValue>> CompactDocObjectIter::next() {
  if (rest_.empty()) return std::nullopt;
  auto key = ValueAddr::deserialize(rest_);
  if (!key.ok()) {
    rest_ = {};
    return std::nullopt;
  }
  // The first read has moved rest_ past the key, so the value's address is read from directly
  // behind it. A key without a readable value is dropped and ends the iteration.
  auto value = ValueAddr::deserialize(rest_);
  if (!value.ok()) {
    rest_ = {};
    return std::nullopt;
  }
  // Only the key's payload counts: it is the offset of a string node.
  return std::pair{as_text(read_len_prefixed(*doc_, key->payload)), CompactDocValue(*doc_, *value)};
}

// --- values of either source ---

ReferenceValue ValueHandle::as_value() const {
  if (const auto* owned = std::get_if<const OwnedValue*>(&v_)) return (*owned)->as_value();
  return std::get<CompactDocValue>(v_).as_value();
}

std::optional<ValueHandle> ArrayIter::next() {
  if (auto* o = std::get_if<Owned>(&v_)) {
    if (o->cur == o->end) return std::nullopt;
    // The handle points at the element inside the owned array, without a copy, and the cursor
    // moves on afterwards.
    return ValueHandle(*o->cur++);
  }
  // std::get returns a reference, so the iterator held in v_ itself advances; working on a copy
  // would yield the first element forever.
  auto v = std::get<CompactDocArrayIter>(v_).next();
  if (!v) return std::nullopt;
  return ValueHandle(*v);
}

std::optional<std::pair<std::string_view, ValueHandle>> ObjectIter::next() {
  if (auto* o = std::get_if<Owned>(&v_)) {
    if (o->cur == o->end) return std::nullopt;
    const OwnedEntry& e = *o->cur++;
    return std::pair<std::string_view, ValueHandle>{e.first, ValueHandle(e.second)};
  }
  auto v = std::get<CompactDocObjectIter>(v_).next();
  if (!v) return std::nullopt;
  return std::pair<std::string_view, ValueHandle>{v->first, ValueHandle(v->second)};
}

}  // namespace fulmex::document
