/*
 * Converts value addresses to and from the bytes that make up array and object bodies.
 */
#include "fulmex/src/document/value_addr.h"

#include <string>

#include "fulmex/common/vint.h"

namespace fulmex::document {

void ValueAddr::serialize_into(std::vector<std::uint8_t>& out) const {
  out.push_back(static_cast<std::uint8_t>(type_code));
  common::VInt::serialize_into_vec(payload, out);
}

common::IoResult<ValueAddr> ValueAddr::deserialize(std::span<const std::uint8_t>& input) {
  using common::IoError;
  if (input.empty()) return IoError(IoError::Kind::kUnexpectedEof, "failed to fill whole buffer");
  const std::uint8_t code = input[0];
  // Must precede the cast below, so that no address carries a code outside the enum.
  if (code > kMaxCompactDocTypeCode) {
    return IoError(IoError::Kind::kInvalidData, "Invalid value type id: " + std::to_string(code));
  }
  // Parsing advances a copy, and input is moved only on success; after an error the caller still
  // holds every byte.
  std::span<const std::uint8_t> rest = input.subspan(1);
  VORN_ASSIGN_OR_RETURN(std::uint64_t payload, common::VInt::deserialize_u64(rest));
  input = rest;
  // A payload of 2^32 + 5 becomes 5 here.
  return ValueAddr{static_cast<CompactDocTypeCode>(code), static_cast<std::uint32_t>(payload)};
}

}  // namespace fulmex::document
