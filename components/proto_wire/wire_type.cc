/*
 * Names wire types through one switch over string literals, allocating nothing.
 */
#include "proto_wire/wire_type.h"

namespace vorn::proto_wire {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::kVarint: return "Varint";
    case WireType::kSixtyFourBit: return "SixtyFourBit";
    case WireType::kLengthDelimited: return "LengthDelimited";
    case WireType::kStartGroup: return "StartGroup";
    case WireType::kEndGroup: return "EndGroup";
    case WireType::kThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Reached only by a value outside the enumerators, such as 6, which read_key refuses before
  // casting.
  return "?";
}

}  // namespace vorn::proto_wire
