/*
 * Turns a single value or a whole document into the tagged bytes of the document store and pushes
 * them straight to a borrowed writer. A document passes through serialize_stored_fields, which
 * filters by schema, then serialize_document_frame, which writes the count and the field ids, then
 * serialize_value, which recurses into arrays and objects through the container serializers.
 * Counts precede contents, so they must be known before the first element goes out, and a
 * container's end compares the promised count with the written one. Bytes already handed to the
 * writer are not taken back when a later step fails.
 */
#include "fulmex/src/document/binary_value_serializer.h"

#include <fmt/format.h>

#include "fulmex/common/little_endian.h"
#include "fulmex/common/vint.h"
#include "fulmex/src/schema/term.h"

namespace fulmex::document {

using common::IoError;
using common::IoResult;

// For objects both numbers count keys and values, so an object promised one entry and given none
// reports 2 and 0.
IoError entry_count_mismatch(std::size_t expected, std::size_t got) {
  return IoError(IoError::Kind::kOther,
                 fmt::format("Unexpected number of entries written to serializer, expected {} "
                             "entries, got {} entries",
                             expected, got));
}

IoResult<void> BinaryValueSerializer::write_code(StoredValueCode code) {
  const std::uint8_t b = static_cast<std::uint8_t>(code);
  return writer_->write_all(std::span<const std::uint8_t>(&b, 1));
}

// Encodes into a stack buffer and sends only the n bytes used, so a count of 2 goes out as the
// single byte 0x82.
IoResult<void> BinaryValueSerializer::write_vint(std::uint64_t v) {
  std::uint8_t buf[common::VInt::kMaxLen];
  const std::size_t n = common::VInt::serialize_into(v, buf);
  return writer_->write_all(std::span<const std::uint8_t>(buf, n));
}

IoResult<void> BinaryValueSerializer::write_le64(std::uint64_t v) {
  std::uint8_t buf[8];
  common::store_le64(buf, v);
  return writer_->write_all(buf);
}

// The text "ab" under kStr becomes 0x00 0x82 'a' 'b'. Empty input still writes its length byte,
// 0x80, so a reader finds a length in every case.
IoResult<void> BinaryValueSerializer::serialize_with_type_code(StoredValueCode code,
                                                               std::span<const std::uint8_t> bytes) {
  VORN_RETURN_IF_ERROR(write_code(code));
  VORN_RETURN_IF_ERROR(write_vint(bytes.size()));
  return writer_->write_all(bytes);
}

namespace {

// Borrows the characters without copying. The length comes from the view, so the 0x00 separators
// inside a facet are kept.
std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

IoResult<void> BinaryValueSerializer::serialize_leaf(const ReferenceValueLeaf& leaf) {
  using C = StoredValueCode;
  switch (leaf.kind()) {
    case LeafKind::kNull: return write_code(C::kNull);
    case LeafKind::kStr: return serialize_with_type_code(C::kStr, text_bytes(*leaf.as_str()));
    case LeafKind::kFacet: return serialize_with_type_code(C::kFacet, text_bytes(*leaf.as_facet()));
    case LeafKind::kBytes: return serialize_with_type_code(C::kBytes, *leaf.as_bytes());
    case LeafKind::kU64:
      VORN_RETURN_IF_ERROR(write_code(C::kU64));
      return write_le64(*leaf.as_u64());
    case LeafKind::kI64:
      VORN_RETURN_IF_ERROR(write_code(C::kI64));
      // The cast keeps the two's complement bits: -1 goes out as eight 0xFF bytes.
      return write_le64(static_cast<std::uint64_t>(*leaf.as_i64()));
    case LeafKind::kDate:
      VORN_RETURN_IF_ERROR(write_code(C::kDate));
      return write_le64(static_cast<std::uint64_t>(leaf.as_date()->into_timestamp_nanos()));
    case LeafKind::kF64:
      // Stored order-mapped, as in terms, though little-endian here.
      VORN_RETURN_IF_ERROR(write_code(C::kF64));
      // The mapping makes unsigned order match numeric order: 1.0 becomes 0xBFF0000000000000 and
      // -1.0 becomes the smaller 0x400FFFFFFFFFFFFF.
      return write_le64(schema::f64_to_u64(*leaf.as_f64()));
    case LeafKind::kBool: {
      VORN_RETURN_IF_ERROR(write_code(C::kBool));
      const std::uint8_t b = *leaf.as_bool() ? 1 : 0;
      return writer_->write_all(std::span<const std::uint8_t>(&b, 1));
    }
    case LeafKind::kIpAddr: {
      VORN_RETURN_IF_ERROR(write_code(C::kIpAddr));
      const Ipv6Addr a = *leaf.as_ip_addr();
      std::uint8_t le[16];
      // Reversing the octets gives the address as a little-endian u128: for the address with value
      // 1, the last octet lands in le[0].
      for (std::size_t i = 0; i < 16; ++i) le[i] = a.octets[15 - i];
      return writer_->write_all(le);
    }
    case LeafKind::kPreTokStr: {
      VORN_RETURN_IF_ERROR(write_code(C::kExtended));
      const std::uint8_t ext = static_cast<std::uint8_t>(StoredExtendedCode::kPreTokStr);
      VORN_RETURN_IF_ERROR(writer_->write_all(std::span<const std::uint8_t>(&ext, 1)));
      const std::string json = tokenizer_api::pre_tokenized_string_to_json(*leaf.as_pre_tok_str());
      VORN_RETURN_IF_ERROR(write_vint(json.size()));
      return writer_->write_all(text_bytes(json));
    }
  }
  // Every case above returns, so control gets here only for a kind that has no case.
  return IoError(IoError::Kind::kOther, "unknown leaf kind");
}

IoResult<void> BinaryValueSerializer::serialize_value(ReferenceValue value) {
  if (const ReferenceValueLeaf* leaf = value.as_leaf()) return serialize_leaf(*leaf);
  // Containers: the count comes first, so the iterator is drained before any
  // element is written.
  if (ArrayIter* it = value.as_array()) {
    // Only handles are buffered, not encoded bytes; a nested container is drained when its own
    // turn comes in serialize_element.
    std::vector<ValueHandle> elements;
    while (auto e = it->next()) elements.push_back(*e);
    VORN_ASSIGN_OR_RETURN(BinaryArraySerializer arr,
                          BinaryArraySerializer::begin(*writer_, elements.size()));
    for (const ValueHandle& e : elements) VORN_RETURN_IF_ERROR(arr.serialize_element(e));
    return arr.end();
  }
  // Whatever is neither leaf nor array is taken as an object, so the pointer is used without a
  // null test. A new shape of value needs its own branch before this line.
  ObjectIter* it = value.as_object();
  // The keys are views, so the text behind them must stay valid until the loop below has written
  // it, not just until the following next call.
  std::vector<std::pair<std::string_view, ValueHandle>> entries;
  while (auto e = it->next()) entries.push_back(*e);
  VORN_ASSIGN_OR_RETURN(BinaryObjectSerializer obj,
                        BinaryObjectSerializer::begin(*writer_, entries.size()));
  for (const auto& [key, v] : entries) VORN_RETURN_IF_ERROR(obj.serialize_entry(key, v));
  return obj.end();
}

// --- containers ---

IoResult<BinaryArraySerializer> BinaryArraySerializer::begin(common::Write& writer,
                                                             std::size_t count) {
  // The constructor is private, so a caller obtains a serializer only after the writer has
  // accepted the code and the count.
  BinaryArraySerializer s(writer, count);
  VORN_RETURN_IF_ERROR(s.values_.write_code(StoredValueCode::kArray));
  VORN_RETURN_IF_ERROR(s.values_.write_vint(count));
  return s;
}

IoResult<void> BinaryArraySerializer::serialize_element(const ValueHandle& value) {
  // Counted before the write, so an element that fails halfway still counts; the failure shows in
  // the returned error, not in end.
  ++written_;
  return values_.serialize_value(value);
}

// Writes nothing, because the encoding has no closing mark: a reader relies on the leading count
// alone.
IoResult<void> BinaryArraySerializer::end() const {
  if (written_ != expected_) return entry_count_mismatch(expected_, written_);
  return {};
}

IoResult<BinaryObjectSerializer> BinaryObjectSerializer::begin(common::Write& writer,
                                                               std::size_t num_entries) {
  // The count covers keys and values alike.
  BinaryObjectSerializer s(writer, 2 * num_entries);
  VORN_RETURN_IF_ERROR(s.values_.write_code(StoredValueCode::kObject));
  VORN_RETURN_IF_ERROR(s.values_.write_vint(2 * num_entries));
  return s;
}

IoResult<void> BinaryObjectSerializer::serialize_entry(std::string_view key,
                                                       const ValueHandle& value) {
  // Two per entry, to match the doubled count given to begin.
  written_ += 2;
  // A key is written as an ordinary Str value, code byte included: {"a": true} becomes 0x0D 0x82
  // 0x00 0x81 'a' 0x09 0x01.
  VORN_RETURN_IF_ERROR(values_.serialize_with_type_code(StoredValueCode::kStr, text_bytes(key)));
  return values_.serialize_value(value);
}

IoResult<void> BinaryObjectSerializer::end() const {
  if (written_ != expected_) return entry_count_mismatch(expected_, written_);
  return {};
}

// --- document frame ---

namespace {

// Shifting fixes the byte order whatever the host's is: 2 becomes 2, 0, 0, 0.
IoResult<void> write_u32_le(common::Write& w, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  return w.write_all(b);
}

}  // namespace

IoResult<void> serialize_document_frame(std::span<const std::pair<Field, ValueHandle>> values,
                                        common::Write& writer) {
  VORN_RETURN_IF_ERROR(common::VInt{values.size()}.serialize(writer));
  // The serializer and the field id writes share one writer, so the order of the calls below is
  // the order of the bytes.
  BinaryValueSerializer serializer(writer);
  std::size_t written = 0;
  for (const auto& [field, value] : values) {
    VORN_RETURN_IF_ERROR(write_u32_le(writer, field.field_id()));
    ReferenceValue v = value.as_value();
    // The document store keeps only the text of a pre-tokenized value.
    const ReferenceValueLeaf* leaf = v.as_leaf();
    // The test looks at top-level values only. A pre-tokenized value nested in an array or object
    // still reaches serialize_leaf and goes out as extended JSON.
    if (leaf != nullptr && leaf->kind() == LeafKind::kPreTokStr) {
      VORN_RETURN_IF_ERROR(serializer.serialize_with_type_code(
          StoredValueCode::kStr, text_bytes(leaf->as_pre_tok_str()->text)));
    } else {
      VORN_RETURN_IF_ERROR(serializer.serialize_value(std::move(v)));
    }
    ++written;
  }
  if (written != values.size()) return entry_count_mismatch(values.size(), written);
  return {};
}

IoResult<void> serialize_stored_fields(const CompactDoc& doc, const schema::Schema& schema,
                                       common::Write& writer) {
  // Collected first because the frame opens with the number of stored values, not of all values.
  // The handles refer to doc, which must not change until the frame is written.
  std::vector<std::pair<Field, ValueHandle>> stored;
  doc.for_each_field_value([&](Field field, CompactDocValue value) {
    if (schema.get_field_entry(field).is_stored()) stored.emplace_back(field, value);
  });
  return serialize_document_frame(stored, writer);
}

}  // namespace fulmex::document
