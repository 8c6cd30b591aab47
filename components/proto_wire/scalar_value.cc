/*
 * Picks the reflection getter that matches the field's C++ type, puts the result in the one member
 * meant for that type and leaves the other members at zero or empty.
 */
#include "proto_wire/scalar_value.h"

namespace vorn::proto_wire {

using google::protobuf::FieldDescriptor;

// Presence is not consulted, so an unset field and one explicitly set to zero give the same
// result. Callers that must tell them apart have to ask reflection themselves.
ScalarValue read_scalar_value(const google::protobuf::Message& m, const FieldDescriptor& f,
                              int index, std::string& scratch) {
  const auto& r = *m.GetReflection();
  const bool rep = index >= 0;
  ScalarValue v;
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      v.i = rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f);
      v.is_default = v.i == 0;
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      v.i = rep ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f);
      v.is_default = v.i == 0;
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Reads the number rather than a value descriptor, so a number the enumeration does not list
      // comes through unchanged.
      v.i = rep ? r.GetRepeatedEnumValue(m, &f, index) : r.GetEnumValue(m, &f);
      v.is_default = v.i == 0;
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      v.u = rep ? r.GetRepeatedUInt32(m, &f, index) : r.GetUInt32(m, &f);
      v.is_default = v.u == 0;
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      v.u = rep ? r.GetRepeatedUInt64(m, &f, index) : r.GetUInt64(m, &f);
      v.is_default = v.u == 0;
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      v.u = (rep ? r.GetRepeatedBool(m, &f, index) : r.GetBool(m, &f)) ? 1 : 0;
      v.is_default = v.u == 0;
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      v.d = rep ? r.GetRepeatedDouble(m, &f, index) : r.GetDouble(m, &f);
      v.is_default = v.d == 0.0;
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      v.f = rep ? r.GetRepeatedFloat(m, &f, index) : r.GetFloat(m, &f);
      v.is_default = v.f == 0.0f;
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      // The getter returns a reference either to the stored string or to `scratch`. A second call
      // with the same `scratch` may therefore overwrite what an earlier `s` points at.
      v.s = rep ? r.GetRepeatedStringReference(m, &f, index, &scratch)
                : r.GetStringReference(m, &f, &scratch);
      v.is_default = v.s.empty();
      break;
    // Nothing is read and `is_default` stays true, so callers have to handle message fields before
    // coming here.
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return v;
}

}  // namespace vorn::proto_wire
