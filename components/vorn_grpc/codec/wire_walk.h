// The strict wire check behind decode: walks a message's bytes field by field,
// driven by its protobuf Descriptor, and either reports the first fault in
// wire order with the API's error text or gives the same content re-encoded in
// canonical form.
//
// Canonical form: unknown fields (groups included) dropped, every key and
// varint in shortest form, 32-bit integers and enumerations cut to their low
// 32 bits, bools as 0 or 1, packed fields re-packed. Occurrence order is kept,
// so protobuf's parser applies the merge rules (last scalar wins, messages
// merge, repeated fields append, later map key wins) on exactly what arrived.
// The canonical bytes always parse with protobuf's own parser, which is
// stricter than the wire rules in places (it refuses keys padded beyond five
// bytes, for one) and looser in others (it keeps a known field with the wrong
// wire type as an unknown field).
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

#include "base/result.h"

namespace vorn::grpc::codec {

// Nested levels (messages and groups) below the top message that decode
// accepts; one more is "recursion limit reached".
inline constexpr int kMaxNestingDepth = 100;

// Checks `bytes` as an encoded `type` message. On success gives the canonical
// re-encoding; on failure an error of kind kDataCorruption whose only message
// is the "Msg.field: " entries (innermost first) followed by the description.
base::Result<std::string> canonicalize(std::string_view bytes,
                                       const google::protobuf::Descriptor& type);

}  // namespace vorn::grpc::codec
