// One scalar field value read through reflection, shared by the encoder and
// the printer so that both read every field type the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace vorn::proto_wire {

struct ScalarValue {
  // INT32, INT64 and ENUM values in `i`; UINT32, UINT64 and BOOL in `u`;
  // DOUBLE in `d`, FLOAT in `f`; STRING (strings and bytes) in `s`.
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  float f = 0;
  std::string_view s;
  // The field's default: 0, false, empty, or a float comparing equal to 0.0
  // (so -0.0 is a default and NaN is not).
  bool is_default = true;
};

// Element `index` of repeated scalar field `f` of `m`, or its singular value
// when `index` is -1. `scratch` may back the returned `s`, which stays valid
// while `m` and `scratch` are unchanged.
ScalarValue read_scalar_value(const google::protobuf::Message& m,
                              const google::protobuf::FieldDescriptor& f, int index,
                              std::string& scratch);

}  // namespace vorn::proto_wire
