#include "proto_wire/equal.h"

#include <google/protobuf/util/message_differencer.h>

namespace vorn::proto_wire {

bool equal(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  if (a.GetDescriptor() != b.GetDescriptor()) return false;
  // The differencer's defaults are the rules above: exact comparison, map
  // fields keyed, unknown fields compared.
  google::protobuf::util::MessageDifferencer differ;
  return differ.Compare(a, b);
}

}  // namespace vorn::proto_wire
