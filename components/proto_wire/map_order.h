// Map entries in key order: protobuf keeps a map in hash order, so the
// encoder and the printer sort the entries to give equal messages equal
// bytes and equal texts.
#pragma once

#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace vorn::proto_wire {

// The entries of map field `f` of `m`, ascending by key. The pointers stay
// valid while `m` is not changed.
std::vector<const google::protobuf::Message*> sorted_map_entries(
    const google::protobuf::Message& m, const google::protobuf::FieldDescriptor& f);

}  // namespace vorn::proto_wire
