/*
 * Reads a map field through reflection's repeated view, collects pointers to its entry messages
 * and sorts the pointers by key, leaving the message itself as it was.
 */
#include "proto_wire/map_order.h"

#include <algorithm>

namespace vorn::proto_wire {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// Both arguments must be entries of the same map field, since `a`'s key descriptor and reflection
// also read `b`. Keys compare in their own type: integers 9 and 10 stay in that order, while the
// strings "10" and "9" sort with "10" first.
bool key_less(const Message& a, const Message& b) {
  const FieldDescriptor* k = a.GetDescriptor()->map_key();
  const Reflection& r = *a.GetReflection();
  switch (k->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: return r.GetString(a, k) < r.GetString(b, k);
    case FieldDescriptor::CPPTYPE_INT32: return r.GetInt32(a, k) < r.GetInt32(b, k);
    case FieldDescriptor::CPPTYPE_INT64: return r.GetInt64(a, k) < r.GetInt64(b, k);
    case FieldDescriptor::CPPTYPE_UINT32: return r.GetUInt32(a, k) < r.GetUInt32(b, k);
    case FieldDescriptor::CPPTYPE_UINT64: return r.GetUInt64(a, k) < r.GetUInt64(b, k);
    case FieldDescriptor::CPPTYPE_BOOL: return r.GetBool(a, k) < r.GetBool(b, k);
    default: return false;  // protobuf allows no other key type
  }
}

}  // namespace

std::vector<const Message*> sorted_map_entries(const Message& m, const FieldDescriptor& f) {
  const Reflection& r = *m.GetReflection();
  const int n = r.FieldSize(m, &f);
  std::vector<const Message*> entries;
  entries.reserve(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) entries.push_back(&r.GetRepeatedMessage(m, &f, j));
  // Sorting moves pointers, so no entry message is copied.
  std::sort(entries.begin(), entries.end(),
            [](const Message* a, const Message* b) { return key_less(*a, *b); });
  return entries;
}

}  // namespace vorn::proto_wire
