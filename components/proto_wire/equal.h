// Equality of protocol messages as the placement connection compares them
// (membership answers, members): the same fields with the same values, the
// presence of each nested message included (an absent one differs from a set
// but empty one), lists element by element in order, maps as sets of keys
// with equal values under each key, and equal kept unknown fields.
#pragma once

#include <google/protobuf/message.h>

namespace vorn::proto_wire {

// Requires `a` and `b` to be of one message type; messages of different
// types are never equal.
bool equal(const google::protobuf::Message& a, const google::protobuf::Message& b);

}  // namespace vorn::proto_wire
