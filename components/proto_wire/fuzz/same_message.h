// The fuzz targets' equality of a decoded message and its re-decoded copy:
// proto_wire::equal's rules (the same fields, the presence of each nested
// message, lists in order, maps keyed, equal unknown fields), with float and
// double values compared as the encoder carries them:
// - a singular float or double without presence that compares equal to
//   zero is never written, so a -0.0 that arrived comes back as 0.0: on
//   both sides such a value counts as absent;
// - every other value is written as its bits and must come back as the same
//   bits (a -0.0 in a list, a oneof or an optional field stays -0.0), except
//   that a NaN equals any NaN: a NaN that arrived must survive the round
//   trip without making the two copies differ.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vorn::proto_wire::fuzz {

namespace detail {

template <typename Bits, typename T>
bool same_float(T a, T b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<Bits>(a) == std::bit_cast<Bits>(b);
}

// Float and double values by their bits (NaN aside); every other field as
// protobuf's exact comparison has it.
class FloatBitsComparator final : public google::protobuf::util::FieldComparator {
 public:
  ComparisonResult Compare(const google::protobuf::Message& a, const google::protobuf::Message& b,
                           const google::protobuf::FieldDescriptor* field, int index_a, int index_b,
                           const google::protobuf::util::FieldContext* context) override {
    using google::protobuf::FieldDescriptor;
    const auto& ra = *a.GetReflection();
    const auto& rb = *b.GetReflection();
    const bool listed = field->is_repeated();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return same_float<uint64_t>(
                   listed ? ra.GetRepeatedDouble(a, field, index_a) : ra.GetDouble(a, field),
                   listed ? rb.GetRepeatedDouble(b, field, index_b) : rb.GetDouble(b, field))
                   ? SAME
                   : DIFFERENT;
      case FieldDescriptor::CPPTYPE_FLOAT:
        return same_float<uint32_t>(
                   listed ? ra.GetRepeatedFloat(a, field, index_a) : ra.GetFloat(a, field),
                   listed ? rb.GetRepeatedFloat(b, field, index_b) : rb.GetFloat(b, field))
                   ? SAME
                   : DIFFERENT;
      default:
        return others_.Compare(a, b, field, index_a, index_b, context);
    }
  }

 private:
  google::protobuf::util::DefaultFieldComparator others_;
};

// A singular float or double without presence that compares equal to zero
// on both sides: what the encoder leaves out.
class UnwrittenZero final : public google::protobuf::util::MessageDifferencer::IgnoreCriteria {
 public:
  bool IsIgnored(
      const google::protobuf::Message& a, const google::protobuf::Message& b,
      const google::protobuf::FieldDescriptor* field,
      const std::vector<google::protobuf::util::MessageDifferencer::SpecificField>&) override {
    using google::protobuf::FieldDescriptor;
    if (field->is_repeated() || field->has_presence()) return false;
    const auto& ra = *a.GetReflection();
    const auto& rb = *b.GetReflection();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return ra.GetDouble(a, field) == 0.0 && rb.GetDouble(b, field) == 0.0;
      case FieldDescriptor::CPPTYPE_FLOAT:
        return ra.GetFloat(a, field) == 0.0f && rb.GetFloat(b, field) == 0.0f;
      default:
        return false;
    }
  }
};

}  // namespace detail

inline bool same_message(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  if (a.GetDescriptor() != b.GetDescriptor()) return false;
  detail::FloatBitsComparator comparator;
  google::protobuf::util::MessageDifferencer differ;
  differ.set_field_comparator(&comparator);
  differ.AddIgnoreCriteria(new detail::UnwrittenZero);  // the differencer owns it
  return differ.Compare(a, b);
}

}  // namespace vorn::proto_wire::fuzz
