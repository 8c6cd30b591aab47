// `ValueAddr`: where a value of a compact document lives, as a type code and
// a 32-bit payload (an offset into the node data, or the value itself for
// Null and Bool). Byte layout: docs/formats/engine-document-encoding.md.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fulmex/common/io_error.h"

namespace fulmex::document {

// The type codes of a compact document. The leaf codes 0..10 equal the
// `LeafKind` numbers (value.h). Not the document-store codes
// (`StoredValueCode`) nor the term type characters (`schema::Type`).
enum class CompactDocTypeCode : std::uint8_t {
  kNull = 0,
  kStr = 1,
  kU64 = 2,
  kI64 = 3,
  kF64 = 4,
  kDate = 5,
  kFacet = 6,
  kBytes = 7,
  kIpAddr = 8,
  kBool = 9,
  kPreTokStr = 10,
  kObject = 11,
  kArray = 12,
};

inline constexpr std::uint8_t kMaxCompactDocTypeCode = 12;

struct ValueAddr {
  CompactDocTypeCode type_code = CompactDocTypeCode::kNull;
  std::uint32_t payload = 0;

  // The serialized form inside object and array bodies: the code byte, then
  // the payload as a VInt.
  void serialize_into(std::vector<std::uint8_t>& out) const;
  // Reads one serialized address from the front of `input` and drops its
  // bytes. Empty input: kUnexpectedEof; a code above 12: kInvalidData
  // "Invalid value type id: {code}"; a payload cut short: kInvalidData
  // "Reach end of buffer while reading VInt". The payload keeps its low 32 bits.
  static common::IoResult<ValueAddr> deserialize(std::span<const std::uint8_t>& input);

  friend bool operator==(const ValueAddr&, const ValueAddr&) = default;
};

}  // namespace fulmex::document
