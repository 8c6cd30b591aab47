/*
 * Renders a message by walking its fields in number order and appending each to one shared output
 * string. `append_text_form` and `append_message_field` call each other, one level of recursion
 * per nested message, while scalars end in `append_named` or `append_enum_field`. The separating
 * blank is decided from the whole string so far, so all the functions can also continue text that
 * a caller began.
 */
#include "proto_wire/text_form.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "proto_wire/map_order.h"
#include "proto_wire/scalar_value.h"
#include "quaro_util/escape.h"

namespace vorn::proto_wire {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// Looks at the entire output, not the current nesting level. After "header {" the string is not
// empty, so the first nested field gets the blank that belongs behind the brace.
void open_item(std::string& out) {
  if (!out.empty()) out.push_back(' ');
}

void append_named(std::string& out, std::string_view name, std::string_view value) {
  open_item(out);
  out.append(name);
  out.append(": ");
  out.append(value);
}

std::string quoted(std::string_view bytes) { return "\"" + quaro_util::escape(bytes) + "\""; }

// Appends element `index` (or the singular value when -1) of scalar field
// `f`, unless it holds its default.
void append_scalar(std::string& out, const Message& m, const FieldDescriptor& f, int index) {
  // Must outlive `v`, whose `s` may point into it.
  std::string scratch;
  const ScalarValue v = read_scalar_value(m, f, index, scratch);
  // Enumerations leave before the default test because `append_enum_field` drops number 0 itself.
  if (f.cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
    append_enum_field(out, f.name(), *f.enum_type(), static_cast<int>(v.i));
    return;
  }
  // Applies to list elements and to fields with presence too: a repeated integer holding 0 and 5
  // prints just the 5, and a oneof member set to 0 prints nothing.
  if (v.is_default) return;
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
      append_named(out, f.name(), fmt::format("{}", v.i));
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      // A false value has already returned above as a default.
      append_named(out, f.name(), "true");
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      append_named(out, f.name(), fmt::format("{}", v.d));
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      // Formatted as a float, not widened to double, so 0.1f prints as 0.1 without the extra
      // digits a double would show.
      append_named(out, f.name(), fmt::format("{}", v.f));
      return;
    case FieldDescriptor::CPPTYPE_STRING:
      append_named(out, f.name(), quoted(v.s));
      return;
    default:  // UINT32, UINT64
      append_named(out, f.name(), fmt::format("{}", v.u));
      return;
  }
}

// `field(i)` follows declaration order, which need not be number order. Numbers are unique within
// a message, so the sort has no ties.
std::vector<const FieldDescriptor*> by_number(const google::protobuf::Descriptor& d) {
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(static_cast<size_t>(d.field_count()));
  for (int i = 0; i < d.field_count(); ++i) fields.push_back(d.field(i));
  std::sort(fields.begin(), fields.end(),
            [](const FieldDescriptor* a, const FieldDescriptor* b) {
              return a->number() < b->number();
            });
  return fields;
}

}  // namespace

void append_enum_field(std::string& out, std::string_view name,
                       const google::protobuf::EnumDescriptor& type, int number) {
  // Returns before `open_item`, so a skipped field leaves no stray blank.
  if (number == 0) return;
  open_item(out);
  out.append(name);
  if (!name.empty()) out.append(": ");
  const auto* value = type.FindValueByNumber(number);
  out.append(value != nullptr ? value->name() : fmt::format("{}", number));
}

void append_message_field(std::string& out, std::string_view name, const Message& m) {
  open_item(out);
  out.append(name);
  out.append(" {");
  // Comparing the length afterwards tells whether any field printed: "header {" grows by "
  // cluster_id: 3" and closes with " }", while an unchanged length closes with "}".
  const size_t open = out.size();
  append_text_form(out, m);
  out.append(out.size() != open ? " }" : "}");
}

void append_text_form(std::string& out, const Message& m) {
  const Reflection& r = *m.GetReflection();
  for (const FieldDescriptor* f : by_number(*m.GetDescriptor())) {
    // Has to come before the `is_repeated` test, because a map field is also repeated and would
    // otherwise print in hash order.
    if (f->is_map()) {
      for (const Message* e : sorted_map_entries(m, *f)) append_message_field(out, f->name(), *e);
    } else if (f->is_repeated()) {
      const int n = r.FieldSize(m, f);
      for (int j = 0; j < n; ++j) {
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          append_message_field(out, f->name(), r.GetRepeatedMessage(m, f, j));
        } else {
          append_scalar(out, m, *f, j);
        }
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Presence decides here, not content, so a nested message that is set but empty still prints
      // "name {}".
      if (r.HasField(m, f)) append_message_field(out, f->name(), r.GetMessage(m, f));
    } else {
      append_scalar(out, m, *f, -1);
    }
  }
}

std::string text_form(const Message& m) {
  std::string out;
  append_text_form(out, m);
  return out;
}

}  // namespace vorn::proto_wire
