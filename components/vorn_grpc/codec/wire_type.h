// Protobuf wire types and the names under which decode errors quote them.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn::grpc::codec {

enum class WireType : uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", ... as decode errors print them. The returned view
// is static.
std::string_view wire_type_name(WireType type);

}  // namespace vorn::grpc::codec
