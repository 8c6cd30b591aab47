// The strict wire check behind every decode: walks a message's bytes field by
// field, driven by its protobuf Descriptor and a Rules record, and either
// reports the first fault in wire order or gives the same content re-encoded
// in canonical form for protobuf's parser.
//
// Canonical form: every key and varint in shortest form, 32-bit integers and
// enumerations cut to their low 32 bits, bools as 0 or 1, packed fields
// re-packed, groups dropped. Unknown fields are dropped or (kKeep) kept in the
// same shortest form; unknown fields inside a map entry are always dropped,
// since an entry has no place to keep them. Occurrence order is kept, so
// protobuf's parser applies its rules (last scalar wins, repeated fields
// append, later map key wins) on exactly what arrived; under kReplace only the
// last occurrence of a singular message field (or of any message member of
// its oneof) is passed on, so nothing of the earlier ones survives.
//
// The canonical bytes always parse with protobuf's own parser, which is
// stricter than the wire rules in places (it refuses keys padded beyond five
// bytes, for one) and looser in others (it keeps a known field with the wrong
// wire type as an unknown field, and proto3 enumerations are open to it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

#include "base/result.h"
#include "proto_wire/decode_fault.h"
#include "proto_wire/rules.h"

namespace vorn::proto_wire {

// Checks `bytes` as an encoded `type` message under `rules`. On success gives
// nothing when `bytes` is already its own canonical form (what a well-behaved
// sender writes), else the canonical re-encoding; on failure the first fault
// in wire order.
base::Result<std::optional<std::string>, DecodeFault> check(
    std::string_view bytes, const google::protobuf::Descriptor& type, const Rules& rules);

}  // namespace vorn::proto_wire
