// The binary value encoding of the document store, and the frame of one
// stored document. Byte layout: docs/formats/engine-document-encoding.md.
//
// Every value is one `StoredValueCode` byte and its payload; fixed-width
// numbers are little-endian, lengths and counts VInts. A compact-document
// value and an owned value of the same content encode identically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"
#include "fulmex/src/document/compact_doc.h"
#include "fulmex/src/document/value.h"
#include "fulmex/src/schema/schema.h"

namespace fulmex::document {

// The value codes of the document store. Not the compact-document codes
// (`CompactDocTypeCode`) nor the term type characters (`schema::Type`).
enum class StoredValueCode : std::uint8_t {
  kStr = 0,
  kU64 = 1,
  kI64 = 2,
  kFacet = 3,
  kBytes = 4,
  kDate = 5,
  kF64 = 6,
  kExtended = 7,  // followed by a `StoredExtendedCode`
  // 8 is not used.
  kBool = 9,
  kIpAddr = 10,
  kNull = 11,
  kArray = 12,
  kObject = 13,
};

enum class StoredExtendedCode : std::uint8_t { kPreTokStr = 0 };

// Writes values to a byte writer it borrows; the writer must outlive it.
class BinaryValueSerializer {
 public:
  explicit BinaryValueSerializer(common::Write& writer) : writer_(&writer) {}

  // Encodes one value (containers recursively). The writer's error is
  // returned unchanged and stops the encoding midway.
  common::IoResult<void> serialize_value(ReferenceValue value);
  common::IoResult<void> serialize_value(const ValueHandle& value) {
    return serialize_value(value.as_value());
  }
  // The code, the VInt byte length, then the bytes (Str, Facet, Bytes).
  common::IoResult<void> serialize_with_type_code(StoredValueCode code,
                                                  std::span<const std::uint8_t> bytes);

 private:
  friend class BinaryArraySerializer;
  friend class BinaryObjectSerializer;
  common::IoResult<void> serialize_leaf(const ReferenceValueLeaf& leaf);
  common::IoResult<void> write_code(StoredValueCode code);
  common::IoResult<void> write_vint(std::uint64_t v);
  common::IoResult<void> write_le64(std::uint64_t v);

  common::Write* writer_;
};

// The elements of an array, after the count; `end` checks the count.
class BinaryArraySerializer {
 public:
  // Writes the array code and `count`.
  static common::IoResult<BinaryArraySerializer> begin(common::Write& writer, std::size_t count);
  common::IoResult<void> serialize_element(const ValueHandle& value);
  // Fails with kOther "Unexpected number of entries written to serializer,
  // expected {} entries, got {} entries" when fewer or more were written.
  common::IoResult<void> end() const;

 private:
  BinaryArraySerializer(common::Write& w, std::size_t expected) : values_(w), expected_(expected) {}
  BinaryValueSerializer values_;
  std::size_t expected_;
  std::size_t written_ = 0;
};

// The entries of an object, after the count (keys plus values).
class BinaryObjectSerializer {
 public:
  // Writes the object code and twice `num_entries`.
  static common::IoResult<BinaryObjectSerializer> begin(common::Write& writer,
                                                        std::size_t num_entries);
  common::IoResult<void> serialize_entry(std::string_view key, const ValueHandle& value);
  // As BinaryArraySerializer::end, counting keys and values.
  common::IoResult<void> end() const;

 private:
  BinaryObjectSerializer(common::Write& w, std::size_t expected) : values_(w), expected_(expected) {}
  BinaryValueSerializer values_;
  std::size_t expected_;
  std::size_t written_ = 0;
};

// The error of a container or frame whose count does not match its content.
common::IoError entry_count_mismatch(std::size_t expected, std::size_t got);

// One stored document: the VInt count of `values`, then per value its field
// id (u32 little-endian) and its encoding.
common::IoResult<void> serialize_document_frame(std::span<const std::pair<Field, ValueHandle>> values,
                                                common::Write& writer);
// The frame of the values of `doc` whose field the schema marks stored, in
// the document's order. Precondition: every field of `doc` is in `schema`.
common::IoResult<void> serialize_stored_fields(const CompactDoc& doc, const schema::Schema& schema,
                                               common::Write& writer);

}  // namespace fulmex::document
