// The one text form in which the placement protocol's messages appear in log
// lines, error texts and debug output.
//
// Fields print in field-number order, each as its name, ": " and its value,
// with one blank before it when the text so far is not empty. A field that
// holds its default (0, false, the empty string, enumeration number 0, an
// absent message) prints nothing; so does each empty element of a repeated
// string. Integers print in decimal, bools as "true", enumerations by value
// name (a number no value names prints as the number), strings and bytes
// quoted through quaro_util::escape, byte by byte. A nested message prints as
// "name {", its fields, " }", or "name {}" when it prints no field; a map as
// one such entry message per key, in key order. Unknown fields print nothing.
// The top level has no braces.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

namespace vorn::proto_wire {

// The fields of `m`, without braces.
std::string text_form(const google::protobuf::Message& m);

// Appends the fields of `m` to `out`, the first one after a blank when `out`
// is not empty.
void append_text_form(std::string& out, const google::protobuf::Message& m);

// Appends `m` as a nested field called `name`: a blank when `out` is not
// empty, then "name {", its fields, and " }" or "}".
void append_message_field(std::string& out, std::string_view name,
                          const google::protobuf::Message& m);

// Appends an enumeration field: nothing for number 0; otherwise a blank when
// `out` is not empty, `name`, ": " when `name` is not empty, and the value's
// name (the number when `type` names no such value).
void append_enum_field(std::string& out, std::string_view name,
                       const google::protobuf::EnumDescriptor& type, int number);

// "[" + the text forms of `list`'s messages separated by ", " + "]".
template <typename M>
std::string list_text_form(const google::protobuf::RepeatedPtrField<M>& list) {
  std::string out = "[";
  bool first = true;
  for (const M& m : list) {
    if (!first) out += ", ";
    first = false;
    out += text_form(m);
  }
  out += "]";
  return out;
}

}  // namespace vorn::proto_wire
