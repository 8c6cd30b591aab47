// The fuzz targets' equality of a decoded message and its re-decoded copy:
// proto_wire::equal, except that a NaN double equals a NaN double. The
// placement answers carry doubles, and a NaN that arrived must survive the
// round trip without making the two copies differ (IEEE comparison would).
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include "proto_wire/equal.h"

namespace vorn::proto_wire::fuzz {

inline bool same_message(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  if (equal(a, b)) return true;
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differ;
  differ.set_field_comparator(&comparator);
  return a.GetDescriptor() == b.GetDescriptor() && differ.Compare(a, b);
}

}  // namespace vorn::proto_wire::fuzz
